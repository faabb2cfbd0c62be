// Pure helpers of the settings and statistics pages: every text and number they derive from a
// command's result. No DOM, no bridge, no clock of their own (callers pass `now`), so node runs
// them as they are.

export const TYPING_CHARS_PER_MINUTE = 40;
export const CHART_DAYS = 7;
export const BAR_MAX_PX = 122;
export const BAR_MIN_PX = 2;
export const CLEAR_CONFIRM_MS = 3000;
export const DASH = '–';

const WEEKDAYS = ['日', '一', '二', '三', '四', '五', '六'];

// The bridge rejects with the command's error text; anything else (a broken bridge) still has to
// become readable text in the status line.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export function durationText(ms) {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} 分 ${s % 60} 秒`;
  return `${Math.floor(m / 60)} 小时 ${m % 60} 分`;
}

export function minutesText(minutes) {
  const m = Math.round(minutes);
  if (m < 1) return '不到 1 分钟';
  if (m < 60) return `${m} 分钟`;
  return `${Math.floor(m / 60)} 小时 ${m % 60} 分`;
}

// The four totals and the hint line under them.
export function figures(summary) {
  const count = Number(summary.total_count);
  const durationMs = Number(summary.total_duration_ms);
  const chars = Number(summary.total_chars);
  const speakingMinutes = durationMs / 60000;
  const typingMinutes = chars / TYPING_CHARS_PER_MINUTE;
  const savedMinutes = Math.max(0, typingMinutes - speakingMinutes);
  const rate = speakingMinutes > 0 ? Math.round(chars / speakingMinutes) : 0;
  return {
    count: String(count),
    duration: count === 0 ? DASH : durationText(durationMs),
    chars: String(chars),
    saved: count === 0 ? DASH : minutesText(savedMinutes),
    hint: `平均语速 ${rate > 0 ? `${rate} 字/分` : DASH} · 省下时间按打字 ${TYPING_CHARS_PER_MINUTE} 字/分钟估算`,
  };
}

function dayKey(date) {
  return `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`;
}

// The local days from six days ago up to today, oldest first, with the characters of the points
// that fall on each. Days are built from calendar fields, not by subtracting 24 h, so a day that
// is 23 or 25 hours long does not shift the buckets.
export function dayBuckets(points, now) {
  const buckets = [];
  for (let back = CHART_DAYS - 1; back >= 0; back--) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
    buckets.push({
      key: dayKey(day),
      weekday: WEEKDAYS[day.getDay()],
      fullLabel: `${day.getMonth() + 1}月${day.getDate()}日`,
      today: back === 0,
      count: 0,
    });
  }
  const byKey = new Map(buckets.map((b) => [b.key, b]));
  let weekTotal = 0;
  for (const point of points) {
    const bucket = byKey.get(dayKey(new Date(Number(point.ts) * 1000)));
    if (!bucket) continue;
    const chars = Number(point.chars);
    bucket.count += chars;
    weekTotal += chars;
  }
  return { buckets, weekTotal };
}

export function barHeight(count, max) {
  return Math.max(BAR_MIN_PX, Math.round((count / max) * BAR_MAX_PX));
}

export function tooltipText(bucket) {
  return bucket.count > 0 ? `${bucket.fullLabel} · ${bucket.count} 字` : bucket.fullLabel;
}

// Everything the seven-day chart shows.
export function chartModel(points, now) {
  const { buckets, weekTotal } = dayBuckets(points, now);
  const max = Math.max(1, ...buckets.map((b) => b.count));
  return {
    subtitle: weekTotal > 0 ? `本周共 ${weekTotal} 字` : '',
    axisMax: max > 1 ? String(max) : '',
    axisMid: max > 1 ? String(Math.round(max / 2)) : '',
    bars: buckets.map((b) => ({
      height: barHeight(b.count, max),
      empty: b.count === 0,
      tooltip: tooltipText(b),
      label: b.today ? '今天' : b.weekday,
      today: b.today,
    })),
  };
}

export function dateTimeText(ts) {
  return new Date(Number(ts) * 1000).toLocaleString('zh-CN', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}

// The meta line above a history entry's text.
export function recordMeta(record) {
  return `${dateTimeText(record.ts)} · 录音 ${durationText(Number(record.duration_ms))} · ${record.chars} 字`;
}

// The meta line above a failed take's cause.
export function takeMeta(take) {
  return `${dateTimeText(take.ts)} · 录音 ${durationText(Number(take.duration_ms))}`;
}

export function wholeCredits(creditsRemaining) {
  return String(Math.floor(Number(creditsRemaining)));
}

export function balanceText(info) {
  return `已激活 ${info.code_masked} · 剩余额度 ${wholeCredits(info.credits_remaining)} credits`;
}

export const KEEP_PLACEHOLDER = '留空表示不修改';

// A key input shows the masked preview of what is stored; the input itself stays empty so an
// untouched field is sent as empty text and keeps the stored key.
export function keyPlaceholder(field) {
  return field && field.configured ? `${field.masked}(${KEEP_PLACEHOLDER})` : KEEP_PLACEHOLDER;
}

// Latency of the dictations in the chart's seven local days: the median and the slowest tenth
// (the 90th percentile, nearest rank). Points without a latency (older records) are left out.
export function latencyFigures(points, now) {
  const { buckets } = dayBuckets([], now);
  const keys = new Set(buckets.map((b) => b.key));
  const values = points
    .filter((p) => p.latency_ms !== undefined && p.latency_ms !== null)
    .filter((p) => keys.has(dayKey(new Date(Number(p.ts) * 1000))))
    .map((p) => Number(p.latency_ms))
    .sort((a, b) => a - b);
  if (values.length === 0) return null;
  const mid = values.length >> 1;
  const median = values.length % 2 ? values[mid] : Math.round((values[mid - 1] + values[mid]) / 2);
  const p90 = values[Math.ceil(values.length * 0.9) - 1];
  return { count: values.length, median, p90 };
}

export function latencyText(ms) {
  return ms < 1000 ? `${Math.round(ms)} 毫秒` : `${(ms / 1000).toFixed(1)} 秒`;
}

export function latencyLine(figuresOrNull) {
  if (!figuresOrNull) return '';
  const { median, p90 } = figuresOrNull;
  return `停止到出字:中位 ${latencyText(median)} · 最慢一成 ${latencyText(p90)}`;
}

// The same folding as the native search: Latin letters (ASCII, Latin-1, Latin Extended-A) to lower
// case, one UTF-16 unit for one, so positions in the folded text are positions in the text.
function foldUnit(c) {
  if (c >= 0x41 && c <= 0x5a) return c + 32;
  if (c >= 0xc0 && c <= 0xde && c !== 0xd7) return c + 32;
  if (c < 0x100 || c > 0x17f || c === 0x130 || c === 0x131) return c;
  if (c <= 0x137 || (c >= 0x14a && c <= 0x177)) return c % 2 === 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) return c % 2 === 1 ? c + 1 : c;
  if (c === 0x178) return 0xff;
  return c;
}

export function foldLatin(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) out += String.fromCharCode(foldUnit(text.charCodeAt(i)));
  return out;
}

export function searchTerms(query) {
  return foldLatin(query).split(/[ \t\n\r\f\v\u3000]+/).filter((t) => t.length > 0);
}

// Where the words of `query` occur in `text`: sorted, merged [start, end) ranges in UTF-16 units.
export function matchRanges(text, query) {
  const folded = foldLatin(text);
  const ranges = [];
  for (const term of searchTerms(query)) {
    for (let at = folded.indexOf(term); at !== -1; at = folded.indexOf(term, at + term.length)) {
      ranges.push([at, at + term.length]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([...r]);
  }
  return merged;
}

// A date input's value ("2024-05-15") as seconds at the start of that local day, or of the day
// after (`dayAfter`), so that a range includes both of its days; null when empty or invalid.
export function localDaySeconds(value, dayAfter = false) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value ?? '');
  if (!m) return null;
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + (dayAfter ? 1 : 0));
  return Math.floor(day.getTime() / 1000);
}

export const EXPORT_FORMATS = [
  { value: 'csv', label: 'CSV' },
  { value: 'jsonl', label: 'JSON Lines' },
  { value: 'md', label: 'Markdown' },
];

export function exportedText(result) {
  return `已导出 ${result.count} 条记录到 ${result.path}`;
}

// What the retention row says once a choice has been applied.
export function retentionText(result) {
  if (result.keep_days === null) return '将保留全部记录';
  const removed = result.removed > 0 ? `,已删除 ${result.removed} 条更早的记录` : '';
  return `将保留最近 ${result.keep_days} 天的记录${removed}`;
}

export function retentionConfirmText(days) {
  return `确认:删除 ${days} 天前的记录`;
}
