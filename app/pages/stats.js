import {
  CLEAR_CONFIRM_MS,
  EXPORT_FORMATS,
  chartModel,
  errorText,
  exportedText,
  figures,
  latencyFigures,
  latencyLine,
  localDaySeconds,
  matchRanges,
  recordMeta,
  retentionConfirmText,
  retentionText,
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
  const now = new Date();
  $('latency-line').textContent = latencyLine(latencyFigures(points, now));
  const model = chartModel(points, now);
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
  if (searching()) return;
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
    // The clear button belongs to the whole history, whether or not a search is shown.
    $('clear-btn').hidden = stats.recent.length === 0;
    if (stats.recent.length === 0) disarm();
    renderHistory(stats.recent);
    if (searching()) await runSearch();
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

// Search: the native side finds the matches a page at a time; the page marks the words in each.
const search = { seq: 0, cursor: null, shown: 0 };

function searchFilter() {
  const filter = { query: $('search-input').value };
  const from = localDaySeconds($('search-from').value);
  const to = localDaySeconds($('search-to').value, true);
  if (from !== null) filter.from = from;
  if (to !== null) filter.to = to;
  return filter;
}

function searching() {
  const f = searchFilter();
  return f.query.trim() !== '' || f.from !== undefined || f.to !== undefined;
}

function markedText(text, query) {
  const body = document.createElement('div');
  body.className = 'entry-text';
  let at = 0;
  for (const [start, end] of matchRanges(text, query)) {
    if (start > at) body.append(text.slice(at, start));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(start, end);
    body.append(mark);
    at = end;
  }
  if (at < text.length) body.append(text.slice(at));
  return body;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Where the clipboard API is refused, the older copy command still works from a click.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    if (!done) throw new Error('复制失败');
  }
}

function resultEntry(record, query) {
  const entry = entryOf(recordMeta(record), '');
  entry.classList.add('result');
  entry.querySelector('.entry-text').replaceWith(markedText(record.text, query));
  const actions = document.createElement('div');
  actions.className = 'entry-actions';
  const copy = document.createElement('button');
  copy.type = 'button';
  copy.className = 'copy-btn';
  copy.textContent = '复制';
  copy.addEventListener('click', async () => {
    try {
      await copyText(record.text);
      setStatus('已复制');
    } catch (err) {
      setStatus(errorText(err), true);
    }
  });
  actions.append(copy);
  entry.append(actions);
  return entry;
}

// The first page of a new search (`more` false) or the next page of the current one.
async function runSearch(more = false) {
  const seq = ++search.seq;
  const filter = searchFilter();
  if (!searching()) {
    $('search-summary').hidden = true;
    $('search-more').hidden = true;
    await refresh();
    return;
  }
  const args = more && search.cursor ? { ...filter, cursor: search.cursor } : filter;
  let page;
  try {
    page = await invoke('search_history', args);
  } catch (err) {
    if (seq === search.seq) setStatus(`搜索失败:${errorText(err)}`, true);
    return;
  }
  if (seq !== search.seq) return;  // a newer search has started meanwhile
  const entries = page.results.map((r) => resultEntry(r, filter.query));
  if (more) {
    $('history').append(...entries);
    search.shown += entries.length;
  } else {
    $('history').replaceChildren(...entries);
    search.shown = entries.length;
  }
  if (page.total === 0) {
    const none = document.createElement('div');
    none.className = 'history-empty';
    none.textContent = '没有找到匹配的记录';
    $('history').replaceChildren(none);
  }
  search.cursor = page.next_cursor;
  $('search-summary').textContent = page.total > 0 ? `找到 ${page.total} 条,已显示 ${search.shown} 条` : '';
  $('search-summary').hidden = page.total === 0;
  $('search-more').hidden = !page.next_cursor;
}

let searchTimer = null;
function searchSoon() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => runSearch(), 250);
}

$('search-input').addEventListener('input', searchSoon);
$('search-from').addEventListener('change', () => runSearch());
$('search-to').addEventListener('change', () => runSearch());
$('search-more').addEventListener('click', () => runSearch(true));

$('export-format').replaceChildren(...EXPORT_FORMATS.map(({ value, label }) => {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = label;
  return option;
}));

// The whole history, or what the search shows; the file is chosen in the desktop's save dialog.
$('export-btn').addEventListener('click', async () => {
  const button = $('export-btn');
  button.disabled = true;
  button.textContent = '导出中…';
  try {
    const result = await invoke('export_history', { format: $('export-format').value, ...searchFilter() });
    if (result) setStatus(exportedText(result));
  } catch (err) {
    setStatus(errorText(err), true);
  } finally {
    button.disabled = false;
    button.textContent = '导出';
  }
});

// Retention: keeping everything applies at once; a shorter time deletes, so it asks once more.
let keptDays = '';
let retentionTimer = null;

function showRetention(days) {
  const select = $('retention');
  const value = days === null ? '' : String(days);
  if (![...select.options].some((o) => o.value === value)) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = `最近 ${value} 天`;
    select.append(option);
  }
  select.value = value;
  keptDays = value;
}

function disarmRetention(restore) {
  clearTimeout(retentionTimer);
  retentionTimer = null;
  $('retention-apply').hidden = true;
  if (restore) $('retention').value = keptDays;
}

async function applyRetention() {
  const value = $('retention').value;
  disarmRetention(false);
  try {
    const result = await invoke('set_history_retention', { days: value === '' ? null : Number(value) });
    showRetention(result.keep_days);
    setStatus(retentionText(result));
  } catch (err) {
    $('retention').value = keptDays;
    setStatus(errorText(err), true);
    return;
  }
  await refresh();
}

$('retention').addEventListener('change', () => {
  const value = $('retention').value;
  if (value === '' || (keptDays !== '' && Number(value) >= Number(keptDays))) {
    applyRetention();
    return;
  }
  const button = $('retention-apply');
  button.textContent = retentionConfirmText(value);
  button.hidden = false;
  clearTimeout(retentionTimer);
  retentionTimer = setTimeout(() => disarmRetention(true), CLEAR_CONFIRM_MS);
});
$('retention-apply').addEventListener('click', applyRetention);

async function loadRetention() {
  try {
    showRetention((await invoke('get_history_retention')).keep_days);
  } catch {
    // The row keeps its default; the next change reports what fails.
  }
}

window.addEventListener('focus', refresh);
refresh().then(loadRetention);
