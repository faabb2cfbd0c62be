import { test } from 'node:test';
import assert from 'node:assert/strict';

import { css, openPage, pagesUnderTest, screenshot } from './harness.mjs';

// The page's clock is fixed at noon, Wednesday 15 May 2024, in Shanghai; fixtures are placed on
// Shanghai calendar days.
const TIMEZONE = 'Asia/Shanghai';
const NOW = new Date('2024-05-15T12:00:00+08:00');
const at = (isoLocal) => Math.floor(new Date(`${isoLocal}+08:00`).getTime() / 1000);

const EMPTY = { summary: { total_count: 0, total_duration_ms: 0, total_chars: 0 }, points: [], recent: [] };
const MARKUP = '<img src=x id=injected><b>粗体</b> & 5 < 6\n第二行';
const RECORDS = [
  { ts: at('2024-05-15T09:30:05'), duration_ms: 3_400, chars: 30, text: '今天的第一条。' },
  { ts: at('2024-05-14T23:59:59'), duration_ms: 59_600, chars: 60, text: MARKUP },
  { ts: at('2024-05-12T08:00:00'), duration_ms: 1_800_000 + 30_000, chars: 120, text: 'x'.repeat(300) },
];
const POPULATED = {
  summary: { total_count: 4, total_duration_ms: 60_000, total_chars: 90 + 120 },
  points: [
    { ts: at('2024-05-01T10:00:00'), chars: 999 }, // outside the week
    { ts: RECORDS[2].ts, chars: 120 },
    { ts: RECORDS[1].ts, chars: 60 },
    { ts: RECORDS[0].ts, chars: 30 },
  ],
  recent: RECORDS,
};
const NO_CREDITS = { err: '未激活邀请码' };

const pages = pagesUnderTest();

async function open(answers, options = {}) {
  const ui = await openPage(pages, 'stats.html', { answers, clockAt: NOW, timezoneId: TIMEZONE, ...options });
  // The clock only moves when told to: let the first refresh and the bars' two frames run.
  await ui.page.clock.runFor(100);
  return ui;
}

function figures(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      ['num-count', 'num-duration', 'num-chars', 'num-saved', 'derived-hint', 'chart-sub', 'axis-max', 'axis-mid'].map(
        (id) => [id, document.getElementById(id).textContent],
      ),
    ),
  );
}

function bars(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#chart .col')].map((col) => {
      const bar = col.firstElementChild;
      return { tooltip: col.title, height: bar.getBoundingClientRect().height, empty: bar.classList.contains('empty') };
    }),
  );
}

function dayLabels(page) {
  return page.evaluate(() =>
    [...document.getElementById('bar-labels').children].map((el) => {
      const style = getComputedStyle(el);
      return `${el.textContent}|${style.color}|${style.fontWeight}`;
    }),
  );
}

const focusWindow = (page) => page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));

test('an empty history', async () => {
  const ui = await open({ get_stats: { ok: EMPTY }, get_credits: NO_CREDITS }, { reducedMotion: 'reduce' });
  const { page } = ui;
  assert.deepEqual(await figures(page), {
    'num-count': '0',
    'num-duration': '–',
    'num-chars': '0',
    'num-saved': '–',
    'derived-hint': '平均语速 – · 省下时间按打字 40 字/分钟估算',
    'chart-sub': '',
    'axis-max': '',
    'axis-mid': '',
  });
  const fill = 'rgb(238, 238, 239)';
  assert.deepEqual(await bars(page), ['9', '10', '11', '12', '13', '14', '15'].map((d) => ({ tooltip: `5月${d}日`, height: 2, empty: true })));
  assert.deepEqual(await page.locator('#chart .bar').evaluateAll((els) => els.map((el) => getComputedStyle(el).backgroundColor)), Array(7).fill(fill));
  assert.equal(await page.locator('#history').innerText(), '还没有听写记录\n按一下听写键(默认右 Ctrl)开始说话,说完再按一次,文字会自动填进当前输入框');
  assert.equal(await page.isVisible('#clear-btn'), false);
  assert.equal(await page.isVisible('#stat-credits'), false);
  assert.equal(await page.title(), 'Dictova · 用量统计');
  await ui.close();
});

test('a populated history: figures, chart, labels, tooltips and entries shown as text', async () => {
  const ui = await open(
    { get_stats: { ok: POPULATED }, get_credits: { ok: { code_masked: 'DV-1', credits_remaining: 123.9 } } },
    { reducedMotion: 'reduce' },
  );
  const { page } = ui;
  assert.deepEqual(await figures(page), {
    'num-count': '4',
    'num-duration': '1 分 0 秒',
    'num-chars': '210',
    'num-saved': '4 分钟',
    'derived-hint': '平均语速 210 字/分 · 省下时间按打字 40 字/分钟估算',
    'chart-sub': '本周共 210 字',
    'axis-max': '120',
    'axis-mid': '60',
  });
  assert.deepEqual(await bars(page), [
    { tooltip: '5月9日', height: 2, empty: true },
    { tooltip: '5月10日', height: 2, empty: true },
    { tooltip: '5月11日', height: 2, empty: true },
    { tooltip: '5月12日 · 120 字', height: 122, empty: false },
    { tooltip: '5月13日', height: 2, empty: true },
    { tooltip: '5月14日 · 60 字', height: 61, empty: false },
    { tooltip: '5月15日 · 30 字', height: 31, empty: false },
  ]);
  const tertiary = 'rgba(0, 0, 0, 0.28)';
  assert.deepEqual(await dayLabels(page), [
    `四|${tertiary}|400`,
    `五|${tertiary}|400`,
    `六|${tertiary}|400`,
    `日|${tertiary}|400`,
    `一|${tertiary}|400`,
    `二|${tertiary}|400`,
    '今天|rgb(0, 122, 255)|600',
  ]);
  assert.equal(await css(page, '#chart .bar:not(.empty)', 'background-color'), 'rgb(0, 122, 255)');

  const entries = await page.locator('#history .entry').evaluateAll((els) =>
    els.map((el) => [el.querySelector('.entry-meta').textContent, el.querySelector('.entry-text').textContent]),
  );
  assert.deepEqual(entries, [
    ['05/15 09:30 · 录音 3 秒 · 30 字', '今天的第一条。'],
    ['05/14 23:59 · 录音 1 分 0 秒 · 60 字', MARKUP],
    ['05/12 08:00 · 录音 30 分 30 秒 · 120 字', 'x'.repeat(300)],
  ]);
  assert.equal(await page.locator('#history img, #history b, #injected').count(), 0);
  assert.equal(await page.locator('#history .entry-text').nth(1).innerText(), MARKUP);
  // A long word wraps inside the card instead of widening the page.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);

  assert.equal(await page.isVisible('#clear-btn'), true);
  assert.equal(await page.isVisible('#stat-credits'), true);
  assert.equal(await page.textContent('#num-credits'), '123');
  await ui.close();
});

test('a failed refresh keeps the figures and the credits; a later one clears its error', async () => {
  const ui = await open({ get_stats: { ok: POPULATED }, get_credits: { ok: { code_masked: 'DV-1', credits_remaining: 50 } } });
  const { page } = ui;
  const before = await figures(page);
  const historyBefore = await page.locator('#history').innerText();

  await ui.answer({ get_stats: { err: '读取 history.jsonl 失败' }, get_credits: { err: '网络错误:timed out' } });
  await focusWindow(page);
  await page.waitForSelector('#status.err');
  assert.equal(await page.textContent('#status'), '读取统计失败:读取 history.jsonl 失败');
  assert.equal(await css(page, '#status', 'color'), 'rgb(255, 59, 48)');
  assert.deepEqual(await figures(page), before);
  assert.equal(await page.locator('#history').innerText(), historyBefore);
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'get_credits').length === 2);
  assert.equal(await page.isVisible('#stat-credits'), true);
  assert.equal(await page.textContent('#num-credits'), '50');

  await ui.answer({ get_stats: { ok: EMPTY }, get_credits: { ok: { code_masked: 'DV-1', credits_remaining: 49.5 } } });
  await focusWindow(page);
  await page.waitForFunction(() => document.getElementById('num-credits').textContent === '49');
  assert.equal(await page.textContent('#status'), '');
  assert.equal(await page.textContent('#num-count'), '0');
  assert.deepEqual((await ui.calls()).map((c) => c.name), [
    'get_stats', 'get_credits', 'list_takes', 'get_history_retention',
    'get_stats', 'get_credits', 'list_takes', 'get_stats', 'get_credits', 'list_takes',
  ]);
  await ui.close();
});

test('clearing asks twice, disarms after 3 seconds, reports failures', async () => {
  const ui = await open({
    get_stats: { ok: POPULATED },
    get_credits: NO_CREDITS,
    clear_history: [{ err: '清空历史失败:删除 /root/.config/com.corvane.dictova/history.jsonl 失败: Permission denied' }, { ok: null }],
  });
  const { page } = ui;
  const button = page.locator('#clear-btn');
  const look = async () => {
    await page.mouse.move(0, 0); // away from the hover look
    return button.evaluate((el) => [el.textContent, getComputedStyle(el).backgroundColor, getComputedStyle(el).color]);
  };
  const armed = ['确认清空?不可恢复', 'rgb(255, 59, 48)', 'rgb(255, 255, 255)'];
  const normal = ['清空历史', 'rgba(0, 0, 0, 0)', 'rgb(255, 59, 48)'];
  await page.emulateMedia({ reducedMotion: 'reduce' });

  await button.click();
  assert.deepEqual(await look(), armed);
  assert.equal(await css(page, '#clear-btn', 'font-weight'), '600');
  await page.clock.runFor(2_900);
  assert.deepEqual(await look(), armed);
  await page.clock.runFor(200);
  assert.deepEqual(await look(), normal);
  assert.equal((await ui.calls('clear_history')).length, 0);

  // Armed again, confirmed, refused by the native side: the error text alone, nothing refreshed.
  await button.click();
  await button.click();
  await page.waitForSelector('#status.err');
  assert.deepEqual(await look(), normal);
  assert.equal(await page.textContent('#status'), '清空历史失败:删除 /root/.config/com.corvane.dictova/history.jsonl 失败: Permission denied');
  assert.equal((await ui.calls('get_stats')).length, 1);

  // The confirmed arming's timer is gone: it must not disarm the next arming early.
  await page.clock.runFor(2_000);
  await ui.answer({ get_stats: { ok: EMPTY } });
  await button.click();
  await page.clock.runFor(1_500);
  assert.deepEqual(await look(), armed);
  await button.click();
  await page.waitForFunction(() => document.getElementById('status').textContent === '历史已清空');
  assert.equal(await page.getAttribute('#status', 'class'), 'status');
  assert.equal(await css(page, '#status', 'color'), 'rgba(0, 0, 0, 0.5)');
  await page.waitForSelector('#history .history-empty');
  assert.equal(await page.isVisible('#clear-btn'), false);
  assert.equal((await ui.calls('clear_history')).length, 2);
  assert.equal((await ui.calls('get_stats')).length, 2);
  await ui.close();
});

const TAKES = [
  { id: '1715742000000-0a1b2c3d', ts: at('2024-05-15T11:00:00'), duration_ms: 12_400, cause: '连不上语音服务,录音已保存,可稍后重试', readable: true },
  { id: '1715648700000-00000001', ts: at('2024-05-14T09:05:00'), duration_ms: 3_000, cause: '<b id=injected>程序意外退出</b>', readable: true },
  { id: '1715558400000-00000002', ts: at('2024-05-13T08:00:00'), duration_ms: 0, cause: '录音文件已损坏,无法读取', readable: false },
];

function takeRows(page) {
  return page.locator('#takes .take').evaluateAll((els) =>
    els.map((el) => [
      el.querySelector('.entry-meta').textContent,
      el.querySelector('.take-cause').textContent,
      el.querySelector('.take-retry').disabled,
    ]),
  );
}

test('failed takes: when, how long and why; retry and delete by id; none hides the section', async () => {
  const ui = await open({
    get_stats: { ok: EMPTY },
    get_credits: NO_CREDITS,
    list_takes: { ok: TAKES },
    retry_take: [{ err: '重试失败:语音识别失败:ASR WebSocket 建连失败: 连接失败: 127.0.0.1:443: Connection refused' }, { ok: '今天天气不错。' }],
    delete_take: { ok: null },
  });
  const { page } = ui;
  await page.waitForSelector('#takes .take');
  assert.equal(await page.isVisible('#takes-section'), true);
  assert.deepEqual(await takeRows(page), [
    ['05/15 11:00 · 录音 12 秒', '连不上语音服务,录音已保存,可稍后重试', false],
    ['05/14 09:05 · 录音 3 秒', '<b id=injected>程序意外退出</b>', false],
    ['05/13 08:00 · 录音 0 秒', '录音文件已损坏,无法读取', true],
  ]);
  assert.equal(await page.locator('#takes b, #injected').count(), 0);
  const take = (n) => page.locator('#takes .take').nth(n);

  // The service still down: the error in red, the take stays and can be tried again.
  await take(0).locator('.take-retry').click();
  await page.waitForSelector('#status.err');
  assert.equal(await page.textContent('#status'), '重试失败:语音识别失败:ASR WebSocket 建连失败: 连接失败: 127.0.0.1:443: Connection refused');
  await page.waitForFunction(() => !document.querySelector('#takes .take .take-retry').disabled);
  assert.equal(await take(0).locator('.take-retry').textContent(), '重试');

  // The service back: the text went to the clipboard, the take left the list, the history grew.
  await ui.answer({ list_takes: { ok: TAKES.slice(1) }, get_stats: { ok: POPULATED } });
  await take(0).locator('.take-retry').click();
  await page.waitForFunction(() => document.getElementById('status').textContent === '重试成功,文字已复制到剪贴板');
  await page.waitForFunction(() => document.querySelectorAll('#takes .take').length === 2);
  assert.equal(await page.getAttribute('#status', 'class'), 'status');
  assert.equal(await page.textContent('#num-count'), '4');

  // Deleting the unreadable one, then the last: the section goes away.
  await ui.answer({ list_takes: { ok: [TAKES[1]] } });
  await take(1).locator('.take-delete').click();
  await page.waitForFunction(() => document.querySelectorAll('#takes .take').length === 1);
  await ui.answer({ list_takes: { ok: [] } });
  await take(0).locator('.take-delete').click();
  await page.waitForSelector('#takes-section', { state: 'hidden' });

  assert.deepEqual((await ui.calls('retry_take')).map((c) => c.args), [{ id: TAKES[0].id }, { id: TAKES[0].id }]);
  assert.deepEqual((await ui.calls('delete_take')).map((c) => c.args), [{ id: TAKES[2].id }, { id: TAKES[1].id }]);
  await ui.close();
});

const FOUND = [
  { ts: at('2024-05-15T09:30:05'), duration_ms: 3_400, chars: 15, text: '明天开会,带上 Slides 和 <b>报表</b>', latency_ms: 820, polished: true },
  { ts: at('2024-05-13T18:00:00'), duration_ms: 1_000, chars: 9, text: 'SLIDES 已发\n开会改到周五 🎉' },
  { ts: at('2024-05-01T08:00:00'), duration_ms: 2_000, chars: 8, text: '旧的 slides,开会用' },
];
const WITH_LATENCY = {
  ...POPULATED,
  points: [...POPULATED.points.slice(0, 3), { ...POPULATED.points[3], latency_ms: 640 }, { ts: at('2024-05-15T10:00:00'), chars: 2, latency_ms: 2_400 }],
};

function results(page) {
  return page.locator('#history .result').evaluateAll((els) =>
    els.map((el) => [
      el.querySelector('.entry-text').textContent,
      [...el.querySelectorAll('.entry-text mark')].map((m) => m.textContent).join('|'),
    ]),
  );
}

test('search: the words marked, newest first, more on demand, copy, back to the recent list', async () => {
  const ui = await open(
    {
      get_stats: { ok: WITH_LATENCY },
      get_credits: NO_CREDITS,
      search_history: [
        { ok: { total: 3, results: FOUND.slice(0, 2), next_cursor: '4-7' } },
        { ok: { total: 3, results: FOUND.slice(2), next_cursor: null } },
        { ok: { total: 0, results: [], next_cursor: null } },
        { err: '历史记录已变化,请重新搜索' },
      ],
    },
    { permissions: ['clipboard-read', 'clipboard-write'] },
  );
  const { page } = ui;
  assert.equal(await page.textContent('#latency-line'), '停止到出字:中位 1.5 秒 · 最慢一成 2.4 秒');

  await page.fill('#search-input', 'slides 开会');
  await page.clock.runFor(300);
  await page.waitForSelector('#history .result');
  assert.deepEqual(await results(page), [
    [FOUND[0].text, '开会|Slides'],
    [FOUND[1].text, 'SLIDES|开会'],
  ]);
  assert.equal(await page.locator('#history b').count(), 0, 'texts are never markup');
  assert.equal(await page.textContent('#search-summary'), '找到 3 条,已显示 2 条');

  await page.click('#search-more');
  await page.waitForFunction(() => document.querySelectorAll('#history .result').length === 3);
  assert.equal(await page.isVisible('#search-more'), false);
  assert.equal(await page.textContent('#search-summary'), '找到 3 条,已显示 3 条');
  assert.deepEqual((await ui.calls('search_history')).map((c) => c.args), [
    { query: 'slides 开会' },
    { query: 'slides 开会', cursor: '4-7' },
  ]);

  await page.locator('#history .result .copy-btn').nth(1).click();
  await page.waitForFunction(() => document.getElementById('status').textContent === '已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), FOUND[1].text);

  // A date range narrows the same words; nothing found says so.
  await page.fill('#search-from', '2024-05-14');
  await page.waitForSelector('#history .history-empty');
  assert.equal(await page.textContent('#history'), '没有找到匹配的记录');
  assert.deepEqual((await ui.calls('search_history')).at(-1).args, { query: 'slides 开会', from: at('2024-05-14T00:00:00') });

  await page.fill('#search-to', '2024-05-15');
  await page.waitForSelector('#status.err');
  assert.equal(await page.textContent('#status'), '搜索失败:历史记录已变化,请重新搜索');
  assert.deepEqual((await ui.calls('search_history')).at(-1).args, {
    query: 'slides 开会', from: at('2024-05-14T00:00:00'), to: at('2024-05-16T00:00:00'),
  });

  // Emptied: the most recent dictations again.
  await page.fill('#search-from', '');
  await page.fill('#search-to', '');
  await page.fill('#search-input', '');
  await page.clock.runFor(300);
  await page.waitForFunction(() => document.querySelectorAll('#history .entry:not(.result)').length === 3);
  assert.equal(await page.isVisible('#search-summary'), false);
  await ui.close();
});

test('export: the chosen format and the search go to the native side, which asks where', async () => {
  const ui = await open({
    get_stats: { ok: POPULATED },
    get_credits: NO_CREDITS,
    search_history: { ok: { total: 1, results: FOUND.slice(0, 1), next_cursor: null } },
    export_history: [
      { ok: { path: '/home/u/文档/Dictova 听写记录.csv', count: 4 } },
      { ok: null },
      { err: '导出失败:替换 /mnt/ro/x.md 失败: Read-only file system (os error 30)' },
      { ok: { path: '/home/u/slides.md', count: 1 }, hold: true },
    ],
  });
  const { page } = ui;
  assert.deepEqual(await page.locator('#export-format option').allTextContents(), ['CSV', 'JSON Lines', 'Markdown']);

  await page.click('#export-btn');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('已导出'));
  assert.equal(await page.textContent('#status'), '已导出 4 条记录到 /home/u/文档/Dictova 听写记录.csv');

  // Cancelled in the dialog: nothing said, nothing changed.
  await page.selectOption('#export-format', 'jsonl');
  await page.click('#export-btn');
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'export_history').length === 2);
  await page.waitForFunction(() => !document.getElementById('export-btn').disabled);
  assert.equal(await page.textContent('#status'), '已导出 4 条记录到 /home/u/文档/Dictova 听写记录.csv');

  await page.selectOption('#export-format', 'md');
  await page.click('#export-btn');
  await page.waitForSelector('#status.err');
  assert.equal(await page.textContent('#status'), '导出失败:替换 /mnt/ro/x.md 失败: Read-only file system (os error 30)');

  // With a search shown, the search's results; the button waits for the dialog.
  await page.fill('#search-input', 'slides');
  await page.clock.runFor(300);
  await page.waitForSelector('#history .result');
  await page.click('#export-btn');
  await page.waitForFunction(() => document.getElementById('export-btn').textContent === '导出中…');
  assert.equal(await page.isDisabled('#export-btn'), true);
  await ui.release();
  await page.waitForFunction(() => document.getElementById('status').textContent === '已导出 1 条记录到 /home/u/slides.md');
  assert.equal(await page.isDisabled('#export-btn'), false);
  assert.deepEqual((await ui.calls('export_history')).map((c) => c.args), [
    { format: 'csv', query: '' },
    { format: 'jsonl', query: '' },
    { format: 'md', query: '' },
    { format: 'md', query: 'slides' },
  ]);
  await ui.close();
});

test('retention: everything by default, a shorter time asks once more, errors keep the choice', async () => {
  const ui = await open({
    get_stats: { ok: POPULATED },
    get_credits: NO_CREDITS,
    get_history_retention: { ok: { keep_days: 14 } },
    set_history_retention: [
      { ok: { keep_days: 90, removed: 0 } },
      { ok: { keep_days: 30, removed: 12 } },
      { err: '保存配置失败:写入 config.json 失败: No space left on device (os error 28)' },
      { ok: { keep_days: null, removed: 0 } },
    ],
  });
  const { page } = ui;
  await page.waitForFunction(() => document.getElementById('retention').value === '14');
  assert.deepEqual(await page.locator('#retention option').allTextContents(), ['全部记录', '最近 30 天', '最近 90 天', '最近 1 年', '最近 14 天']);

  // Longer than before: nothing is deleted, applied at once.
  await page.selectOption('#retention', '90');
  await page.waitForFunction(() => document.getElementById('status').textContent === '将保留最近 90 天的记录');

  // Shorter: only after the confirmation, which goes away after 3 seconds.
  await page.selectOption('#retention', '30');
  assert.equal(await page.textContent('#retention-apply'), '确认:删除 30 天前的记录');
  await page.clock.runFor(3_100);
  assert.equal(await page.isVisible('#retention-apply'), false);
  assert.equal(await page.inputValue('#retention'), '90');
  await page.selectOption('#retention', '30');
  await page.click('#retention-apply');
  await page.waitForFunction(() => document.getElementById('status').textContent === '将保留最近 30 天的记录,已删除 12 条更早的记录');

  await page.selectOption('#retention', '');
  await page.waitForSelector('#status.err');
  assert.equal(await page.inputValue('#retention'), '30');
  await page.selectOption('#retention', '');
  await page.waitForFunction(() => document.getElementById('status').textContent === '将保留全部记录');
  assert.deepEqual((await ui.calls('set_history_retention')).map((c) => c.args), [{ days: 90 }, { days: 30 }, { days: null }, { days: null }]);
  await ui.close();
});

test('light and dark appearance, opaque page, screenshots', async () => {
  const ui = await open({ get_stats: { ok: POPULATED }, get_credits: { ok: { code_masked: 'DV-1', credits_remaining: 1500 } } });
  const { page } = ui;
  assert.equal(await css(page, '#chart .bar', 'transition'), 'height 0.35s');
  // Transitions run on real time, not on the page's clock: take the pictures with them off.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const rows = [
    { colorScheme: 'light', page: 'rgb(242, 242, 247)', card: 'rgb(255, 255, 255)', accent: 'rgb(0, 122, 255)' },
    { colorScheme: 'dark', page: 'rgb(32, 32, 32)', card: 'rgb(43, 43, 45)', accent: 'rgb(10, 132, 255)' },
  ];
  for (const row of rows) {
    await page.emulateMedia({ colorScheme: row.colorScheme });
    assert.deepEqual(
      {
        titlebar: await page.isVisible('.titlebar'),
        page: await css(page, 'body', 'background-color'),
        card: await css(page, '.card', 'background-color'),
        accent: await css(page, '#bar-labels .today', 'color'),
      },
      { titlebar: false, page: row.page, card: row.card, accent: row.accent },
      row.colorScheme,
    );
    await screenshot(page, `stats-${row.colorScheme}`);
  }
  await ui.close();
});
