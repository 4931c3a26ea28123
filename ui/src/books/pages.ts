// The page a typed page number asks for, kept inside the document, and what to tell when
// the number had to be changed: a box left at 9999 or 0 without a word looked like a page
// the viewer could not find.
export interface PageChoice {
  page: number;
  note: string | null;
}

export function typedPage(text: string, current: number, count: number): PageChoice {
  const last = Math.max(1, count);
  const t = text.trim();
  const n = Number(t);
  if (t === '' || !Number.isFinite(n)) return { page: current, note: `请输入 1 到 ${last} 之间的页码` };
  const whole = Math.trunc(n);
  if (whole < 1) return { page: 1, note: '页码从 1 开始，已转到第 1 页' };
  if (whole > last) return { page: last, note: `共 ${last} 页，已转到第 ${last} 页` };
  return { page: whole, note: whole === n ? null : `已转到第 ${whole} 页` };
}
