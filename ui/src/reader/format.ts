// Dates as a reader scans them: recent ones relative, older ones as dates.
const pad = (n: number) => String(n).padStart(2, '0');

export function relativeDate(unix: number | null, nowMs: number = Date.now()): string {
  if (unix === null) return '';
  const then = new Date(unix * 1000);
  const diff = Math.floor(nowMs / 1000) - unix;
  // A little ahead of the clock counts as now; further ahead is shown as a date.
  if (diff < 60 && diff > -300) return '刚刚';
  if (diff > 0 && diff < 3600) return `${Math.floor(diff / 60)} 分钟前`;
  if (diff > 0 && diff < 86400) return `${Math.floor(diff / 3600)} 小时前`;
  const now = new Date(nowMs);
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const days = Math.floor((startOfToday - then.getTime()) / 86400000) + 1;
  if (diff > 0 && days === 1) return `昨天 ${pad(then.getHours())}:${pad(then.getMinutes())}`;
  if (diff > 0 && days < 7) return `${days} 天前`;
  if (then.getFullYear() === now.getFullYear()) return `${then.getMonth() + 1}月${then.getDate()}日`;
  return `${then.getFullYear()}年${then.getMonth() + 1}月${then.getDate()}日`;
}

// The full local date and time, for a tooltip or the reader's byline.
export function fullDate(unix: number | null): string {
  if (unix === null) return '';
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
