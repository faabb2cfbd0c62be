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
