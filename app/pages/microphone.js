// The settings page's microphone picker and the level meter beside it. The list follows devices
// that come and go while the page is shown (the app tells it, from the sound server's own events);
// the meter's stream is open only while the page is visible.
const $ = (id) => document.getElementById(id);

export const LEVEL_EVERY_MS = 100;
export const DEVICES_CHANGED = 'microphones-changed';

let invokeFn = null;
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
    // The next change asks again.
  }
}

async function watchDevices(on) {
  try {
    await invokeFn('watch_microphones', { on });
  } catch {
    // Without the sound server's events the list is the one read when the page was shown.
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
    // Watching first: a device that comes while the list is read is not missed.
    await watchDevices(true);
    await refreshList();
    await startMeter();
  } else {
    await watchDevices(false);
    await stopMeter();
  }
}

export function chosenMicrophone(fallback) {
  const select = $('microphone');
  return select.options.length ? select.value : fallback;
}

export function initMicrophone(invoke, listen) {
  invokeFn = invoke;
  listen(DEVICES_CHANGED, refreshList);
  $('microphone').addEventListener('change', () => {
    refreshList();
    startMeter();
  });
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pagehide', () => {
    watchDevices(false);
    stopMeter();
  });
  onVisibility();
}
