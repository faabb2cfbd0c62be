// The settings page's microphone picker and the level meter beside it. The list follows devices
// that come and go while the page is shown; the meter's stream is open only while the page is
// visible.
const $ = (id) => document.getElementById(id);

export const LIST_EVERY_MS = 2000;
export const LEVEL_EVERY_MS = 100;

let invokeFn = null;
let listTimer = null;
let levelTimer = null;
let meterFor = null;  // the device whose stream is open, null when none

function render(list) {
  const select = $('microphone');
  const keep = select.options.length ? select.value : list.chosen;
  select.replaceChildren(
    ...list.devices.map((d) => {
      const option = document.createElement('option');
      option.value = d.id;
      option.textContent = d.present ? d.name : `${d.name}(未连接)`;
      return option;
    }),
  );
  select.value = list.devices.some((d) => d.id === keep) ? keep : '';
  const chosen = list.devices.find((d) => d.id === select.value);
  $('microphone-note').textContent = chosen && !chosen.present ? '所选麦克风不在,已用默认麦克风' : '';
}

function showLevel(peak) {
  // The square root reads closer to how loud it sounds than the raw peak does.
  $('level-fill').style.width = `${Math.round(Math.sqrt(Math.max(0, Math.min(1, peak))) * 100)}%`;
}

async function refreshList() {
  try {
    render(await invokeFn('list_microphones'));
  } catch {
    // The next round asks again.
  }
}

async function stopMeter() {
  clearInterval(levelTimer);
  levelTimer = null;
  showLevel(0);
  if (meterFor === null) return;
  meterFor = null;
  try {
    await invokeFn('stop_level_meter');
  } catch {
    // Nothing open: nothing to close.
  }
}

async function startMeter() {
  await stopMeter();
  const select = $('microphone');
  const option = select.selectedOptions[0];
  // A device that is not connected cannot be heard: the meter shows the default one instead.
  const id = option && !option.textContent.endsWith('(未连接)') ? select.value : '';
  try {
    await invokeFn('start_level_meter', { id });
    meterFor = id;
    levelTimer = setInterval(async () => {
      try {
        showLevel((await invokeFn('read_level')).peak);
      } catch {
        clearInterval(levelTimer);
      }
    }, LEVEL_EVERY_MS);
    $('level').title = '';
  } catch (err) {
    $('level').title = String(err && err.message ? err.message : err);
  }
}

async function onVisibility() {
  if (document.visibilityState === 'visible') {
    await refreshList();
    clearInterval(listTimer);
    listTimer = setInterval(refreshList, LIST_EVERY_MS);
    await startMeter();
  } else {
    clearInterval(listTimer);
    listTimer = null;
    await stopMeter();
  }
}

export function chosenMicrophone(fallback) {
  const select = $('microphone');
  return select.options.length ? select.value : fallback;
}

export function initMicrophone(invoke) {
  invokeFn = invoke;
  $('microphone').addEventListener('change', () => {
    refreshList();
    startMeter();
  });
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pagehide', stopMeter);
  onVisibility();
}
