import {
  CLEAR_CONFIRM_MS,
  chartModel,
  errorText,
  figures,
  recordMeta,
  takeMeta,
  wholeCredits,
} from './shared.js';

const $ = (id) => document.getElementById(id);

// Async so that a missing bridge becomes a rejection the status line can show.
async function invoke(name, args = {}) {
  return window.dictova.invoke(name, args);
}

let statusFromFailedRead = false;

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').className = isError ? 'status err' : 'status';
  statusFromFailedRead = false;
}

function renderFigures(summary) {
  const f = figures(summary);
  $('num-count').textContent = f.count;
  $('num-duration').textContent = f.duration;
  $('num-chars').textContent = f.chars;
  $('num-saved').textContent = f.saved;
  $('derived-hint').textContent = f.hint;
}

function renderChart(points) {
  const model = chartModel(points, new Date());
  $('chart-sub').textContent = model.subtitle;
  $('axis-max').textContent = model.axisMax;
  $('axis-mid').textContent = model.axisMid;
  const columns = [];
  const labels = [];
  for (const bar of model.bars) {
    const col = document.createElement('div');
    col.className = 'col';
    col.title = bar.tooltip;
    const el = document.createElement('div');
    el.className = bar.empty ? 'bar empty' : 'bar';
    col.append(el);
    columns.push(col);
    // Grow from the minimum once the short bar has been laid out, so the height transitions.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      el.style.height = `${bar.height}px`;
    }));
    const label = document.createElement('span');
    label.textContent = bar.label;
    if (bar.today) label.className = 'today';
    labels.push(label);
  }
  $('chart').replaceChildren(...columns);
  $('bar-labels').replaceChildren(...labels);
}

// A card entry: the meta line, then its text as plain text.
function entryOf(metaText, bodyText, bodyClass = 'entry-text') {
  const entry = document.createElement('div');
  entry.className = 'entry';
  const meta = document.createElement('div');
  meta.className = 'entry-meta';
  meta.textContent = metaText;
  const body = document.createElement('div');
  body.className = bodyClass;
  body.textContent = bodyText;
  entry.append(meta, body);
  return entry;
}

function renderHistory(recent) {
  const history = $('history');
  if (recent.length === 0) {
    disarm();
    $('clear-btn').hidden = true;
    history.replaceChildren($('empty-template').content.cloneNode(true));
    return;
  }
  $('clear-btn').hidden = false;
  history.replaceChildren(...recent.map((record) => entryOf(recordMeta(record), record.text)));
}

async function refresh() {
  try {
    const stats = await invoke('get_stats');
    renderFigures(stats.summary);
    renderChart(stats.points);
    renderHistory(stats.recent);
    // A read that works again makes an earlier read failure stale.
    if (statusFromFailedRead) setStatus('');
  } catch (err) {
    setStatus(`读取统计失败:${errorText(err)}`, true);
    statusFromFailedRead = true;
  }
  try {
    const credits = await invoke('get_credits');
    $('num-credits').textContent = wholeCredits(credits.credits_remaining);
    $('stat-credits').hidden = false;
  } catch {
    // No balance (no code redeemed, or the service unreachable): the cell keeps what it showed.
  }
  await refreshTakes();
}

// Failed takes: when, how long, why, and what the user can do with each.
function renderTakes(takes) {
  $('takes-section').hidden = takes.length === 0;
  $('takes').replaceChildren(...takes.map((take) => {
    const entry = entryOf(takeMeta(take), take.cause, 'entry-text take-cause');
    entry.classList.add('take');
    const actions = document.createElement('div');
    actions.className = 'take-actions';
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'take-retry';
    retry.textContent = '重试';
    retry.disabled = take.readable === false;
    retry.addEventListener('click', () => retryTake(take.id, entry));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'take-delete';
    remove.textContent = '删除';
    remove.addEventListener('click', () => deleteTake(take.id, entry));
    actions.append(retry, remove);
    entry.append(actions);
    return entry;
  }));
}

async function refreshTakes() {
  try {
    renderTakes(await invoke('list_takes'));
  } catch {
    // The list keeps what it showed; the next focus asks again.
  }
}

function busy(entry, on) {
  for (const button of entry.querySelectorAll('button')) button.disabled = on;
  entry.querySelector('.take-retry').textContent = on ? '重试中…' : '重试';
}

async function retryTake(id, entry) {
  busy(entry, true);
  try {
    await invoke('retry_take', { id });
    setStatus('重试成功,文字已复制到剪贴板');
  } catch (err) {
    setStatus(errorText(err), true);
    busy(entry, false);
  }
  await refresh();
}

async function deleteTake(id, entry) {
  busy(entry, true);
  try {
    await invoke('delete_take', { id });
  } catch (err) {
    setStatus(errorText(err), true);
    busy(entry, false);
  }
  await refreshTakes();
}

let disarmTimer = null;

function arm() {
  const button = $('clear-btn');
  button.textContent = '确认清空?不可恢复';
  button.classList.add('armed');
  disarmTimer = setTimeout(disarm, CLEAR_CONFIRM_MS);
}

function disarm() {
  const button = $('clear-btn');
  button.textContent = '清空历史';
  button.classList.remove('armed');
  clearTimeout(disarmTimer);
  disarmTimer = null;
}

$('clear-btn').addEventListener('click', async () => {
  if (disarmTimer === null) {
    arm();
    return;
  }
  disarm();
  try {
    await invoke('clear_history');
  } catch (err) {
    setStatus(errorText(err), true);
    return;
  }
  setStatus('历史已清空');
  await refresh();
});

window.addEventListener('focus', refresh);
refresh();
