// The pages' pure helpers. CTest runs this file under more than one TZ: every date here is built
// from local calendar fields, so the expectations hold in any zone while the code under test does
// its own local-time conversions.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  balanceText,
  chartModel,
  dayBuckets,
  durationText,
  errorText,
  figures,
  foldLatin,
  keyPlaceholder,
  latencyFigures,
  latencyLine,
  localDaySeconds,
  matchRanges,
  minutesText,
  recordMeta,
} from '../../pages/shared.js';

const tsOf = (...fields) => Math.floor(new Date(...fields).getTime() / 1000);

test('duration text', () => {
  const cases = [
    [0, '0 秒'],
    [59_499, '59 秒'],
    [59_600, '1 分 0 秒'],
    [30 * 60_000 + 30_000, '30 分 30 秒'],
    [3_599_400, '59 分 59 秒'],
    [3_599_600, '1 小时 0 分'],
    [2 * 3_600_000 + 5 * 60_000, '2 小时 5 分'],
  ];
  for (const [ms, want] of cases) assert.equal(durationText(ms), want, `${ms} ms`);
});

test('minutes text', () => {
  const cases = [
    [0, '不到 1 分钟'],
    [0.49, '不到 1 分钟'],
    [0.5, '1 分钟'],
    [1.25, '1 分钟'],
    [59.4, '59 分钟'],
    [59.5, '1 小时 0 分'],
    [125, '2 小时 5 分'],
  ];
  for (const [minutes, want] of cases) assert.equal(minutesText(minutes), want, `${minutes} min`);
});

test('figures and hint', () => {
  const hint = (rate) => `平均语速 ${rate} · 省下时间按打字 40 字/分钟估算`;
  const cases = [
    {
      name: 'empty history',
      summary: { total_count: 0, total_duration_ms: 0, total_chars: 0 },
      want: { count: '0', duration: '–', chars: '0', saved: '–', hint: hint('–') },
    },
    {
      name: '90 characters over 60 s',
      summary: { total_count: 3, total_duration_ms: 60_000, total_chars: 90 },
      want: { count: '3', duration: '1 分 0 秒', chars: '90', saved: '1 分钟', hint: hint('90 字/分') },
    },
    {
      // Ten minutes of speech for 10 characters: typing would have been quicker.
      name: 'speaking slower than typing',
      summary: { total_count: 1, total_duration_ms: 600_000, total_chars: 10 },
      want: { count: '1', duration: '10 分 0 秒', chars: '10', saved: '不到 1 分钟', hint: hint('1 字/分') },
    },
    {
      name: 'records without recorded duration',
      summary: { total_count: 2, total_duration_ms: 0, total_chars: 4000 },
      want: { count: '2', duration: '0 秒', chars: '4000', saved: '1 小时 40 分', hint: hint('–') },
    },
  ];
  for (const { name, summary, want } of cases) assert.deepEqual(figures(summary), want, name);
});

test('seven local-day buckets', async (t) => {
  // The second and third "now" lie just after a daylight-saving change in zones that have one.
  const nows = [new Date(2024, 4, 15, 0, 30), new Date(2024, 2, 12, 9, 0), new Date(2024, 10, 5, 23, 59, 59)];
  for (const now of nows) {
    await t.test(now.toString(), () => {
      const y = now.getFullYear();
      const m = now.getMonth();
      const d = now.getDate();
      const points = [
        { ts: tsOf(y, m, d - 1, 23, 59, 59), chars: 5 }, // just before local midnight: yesterday
        { ts: tsOf(y, m, d, 0, 0, 0), chars: 7 }, // local midnight: today
        { ts: tsOf(y, m, d - 6, 0, 0, 0), chars: 3 }, // first day of the chart
        { ts: tsOf(y, m, d - 7, 23, 59, 59), chars: 100 }, // the day before: outside
        { ts: tsOf(y, m, d + 1, 0, 0, 0), chars: 100 }, // tomorrow: outside
      ];
      const { buckets, weekTotal } = dayBuckets(points, now);
      assert.equal(buckets.length, 7);
      for (let i = 0; i < 7; i++) {
        const day = new Date(y, m, d - 6 + i);
        assert.equal(buckets[i].fullLabel, `${day.getMonth() + 1}月${day.getDate()}日`);
        assert.equal(buckets[i].weekday, '日一二三四五六'[day.getDay()]);
        assert.equal(buckets[i].today, i === 6);
      }
      assert.deepEqual(buckets.map((b) => b.count), [3, 0, 0, 0, 0, 5, 7]);
      assert.equal(weekTotal, 15);
    });
  }
});

test('chart model', async (t) => {
  const now = new Date(2024, 4, 15, 12, 0); // a Wednesday
  const y = 2024;
  const m = 4;

  await t.test('no points: seven minimal empty bars, no axis labels', () => {
    const chart = chartModel([], now);
    assert.equal(chart.subtitle, '');
    assert.equal(chart.axisMax, '');
    assert.equal(chart.axisMid, '');
    assert.deepEqual(chart.bars.map((b) => [b.height, b.empty]), Array(7).fill([2, true]));
    assert.deepEqual(chart.bars.map((b) => b.label), ['四', '五', '六', '日', '一', '二', '今天']);
    assert.deepEqual(chart.bars.map((b) => b.tooltip), ['5月9日', '5月10日', '5月11日', '5月12日', '5月13日', '5月14日', '5月15日']);
  });

  await t.test('a single character is the maximum: full bar, still no axis labels', () => {
    const chart = chartModel([{ ts: tsOf(y, m, 13, 8), chars: 1 }], now);
    assert.equal(chart.axisMax, '');
    assert.equal(chart.axisMid, '');
    assert.equal(chart.subtitle, '本周共 1 字');
    assert.deepEqual(chart.bars.map((b) => b.height), [2, 2, 2, 2, 122, 2, 2]);
  });

  await t.test('heights, axis labels and tooltips', () => {
    const points = [
      { ts: tsOf(y, m, 15, 9), chars: 200 },
      { ts: tsOf(y, m, 15, 10), chars: 5 },
      { ts: tsOf(y, m, 14, 23, 59), chars: 100 },
      { ts: tsOf(y, m, 10, 0, 1), chars: 1 },
    ];
    const chart = chartModel(points, now);
    assert.equal(chart.subtitle, '本周共 306 字');
    assert.equal(chart.axisMax, '205');
    assert.equal(chart.axisMid, '103');
    // 100/205*122 = 59.5 → 60; 1/205*122 = 0.6 → 1, raised to the 2 px minimum.
    assert.deepEqual(chart.bars.map((b) => b.height), [2, 2, 2, 2, 2, 60, 122]);
    assert.deepEqual(chart.bars.map((b) => b.empty), [true, false, true, true, true, false, false]);
    assert.equal(chart.bars[1].tooltip, '5月10日 · 1 字');
    assert.equal(chart.bars[6].tooltip, '5月15日 · 205 字');
    assert.equal(chart.bars[2].tooltip, '5月11日');
  });
});

test('record meta line uses local time', () => {
  const record = { ts: tsOf(2024, 4, 3, 14, 7, 59), duration_ms: 59_600, chars: 12, text: 'x' };
  assert.equal(recordMeta(record), '05/03 14:07 · 录音 1 分 0 秒 · 12 字');
  const morning = { ts: tsOf(2024, 11, 31, 9, 5), duration_ms: 2_400, chars: 0, text: '' };
  assert.equal(recordMeta(morning), '12/31 09:05 · 录音 2 秒 · 0 字');
});

test('settings texts', () => {
  assert.equal(keyPlaceholder({ configured: true, masked: 'abcd…' }), 'abcd…(留空表示不修改)');
  assert.equal(keyPlaceholder({ configured: true, masked: '<redacted>' }), '<redacted>(留空表示不修改)');
  assert.equal(keyPlaceholder({ configured: false, masked: '' }), '留空表示不修改');
  assert.equal(balanceText({ code_masked: 'DV-AB**', credits_remaining: 1234.99 }), '已激活 DV-AB** · 剩余额度 1234 credits');
  assert.equal(balanceText({ code_masked: 'X', credits_remaining: 0 }), '已激活 X · 剩余额度 0 credits');
  assert.equal(errorText('邀请码无效'), '邀请码无效');
  assert.equal(errorText(new Error('bridge gone')), 'bridge gone');
});

test('latency of the last seven local days: median and slowest tenth, older records left out', () => {
  const now = new Date(2024, 4, 15, 12, 0, 0);
  const inWeek = (day, latency) => ({ ts: tsOf(2024, 4, day, 10, 0, 0), chars: 1, latency_ms: latency });
  const points = [
    { ts: tsOf(2024, 4, 8, 23, 59, 59), chars: 1, latency_ms: 99_999 }, // the day before the chart
    { ts: tsOf(2024, 4, 15, 9, 0, 0), chars: 1 }, // a record without latency
    ...[400, 800, 600, 1200, 700, 650, 900, 3_000, 750, 500].map((ms, i) => inWeek(9 + (i % 7), ms)),
  ];
  assert.deepEqual(latencyFigures(points, now), { count: 10, median: 725, p90: 1200 });
  assert.equal(latencyLine(latencyFigures(points, now)), '停止到出字:中位 725 毫秒 · 最慢一成 1.2 秒');
  assert.deepEqual(latencyFigures([inWeek(15, 830)], now), { count: 1, median: 830, p90: 830 });
  assert.equal(latencyFigures(points.slice(0, 2), now), null);
  assert.equal(latencyLine(null), '');
});

test('matches are found as the native search finds them and marked by UTF-16 position', () => {
  const cases = [
    ['明天开会,带上 Slides', 'slides', [[8, 14]]],
    ['CAFÉ crème', 'café CRÈME', [[0, 4], [5, 10]]],
    ['🎉 emoji 🎉 again', 'EMOJI 🎉', [[0, 2], [3, 8], [9, 11]]],
    ['aaa', 'aa', [[0, 2]]],
    ['开会开会', '开会 会开', [[0, 4]]],
    ['nothing here', '没有', []],
    ['blank query', ' \u3000 ', []],
  ];
  for (const [text, query, want] of cases) assert.deepEqual(matchRanges(text, query), want, `${text} / ${query}`);
  assert.equal(foldLatin('ŁÓDŹ Ÿ İ ＡＢＣ'), 'łódź ÿ İ ＡＢＣ');
});

test('date inputs become the start of a local day, or of the next one', () => {
  assert.equal(localDaySeconds('2024-05-15'), tsOf(2024, 4, 15));
  assert.equal(localDaySeconds('2024-05-15', true), tsOf(2024, 4, 16));
  assert.equal(localDaySeconds('2024-12-31', true), tsOf(2025, 0, 1));
  for (const bad of ['', null, undefined, '2024-5-15', 'yesterday']) assert.equal(localDaySeconds(bad), null);
});
