// What the reader keeps in localStorage between loads: the last view with
// its open article, and the widths of the panes. Anything unreadable there
// (an older shape, a hand edit) counts as nothing kept.
import type { View } from './Sidebar';

const VIEW_KEY = 'tl-last-view';
const PANES_KEY = 'tl-pane-widths';

const KINDS = new Set(['all', 'unread', 'starred', 'recent', 'feed', 'folder', 'account', 'tag']);

function read(key: string): unknown {
  try {
    return JSON.parse(localStorage.getItem(key) ?? 'null');
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage only costs the memory of the view.
  }
}

export function viewOf(value: unknown): View | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.kind !== 'string' || !KINDS.has(v.kind)) return null;
  if (v.kind === 'feed' || v.kind === 'folder' || v.kind === 'account')
    return Number.isSafeInteger(v.id) ? { kind: v.kind, id: v.id as number } : null;
  if (v.kind === 'tag') return typeof v.tag === 'string' ? { kind: 'tag', tag: v.tag } : null;
  return { kind: v.kind as 'all' | 'unread' | 'starred' | 'recent' };
}

export function lastView(): { view: View; article: number | null } {
  const saved = read(VIEW_KEY) as { view?: unknown; article?: unknown } | null;
  const view = viewOf(saved?.view) ?? { kind: 'all' };
  const article = Number.isSafeInteger(saved?.article) ? (saved!.article as number) : null;
  return { view, article };
}

export function keepView(view: View, article: number | null): void {
  write(VIEW_KEY, { view, article });
}

export interface PaneWidths {
  sidebar: number;
  list: number;
}

export const PANE_LIMITS: Record<keyof PaneWidths, [number, number]> = {
  sidebar: [180, 480],
  list: [260, 720],
};
const DEFAULT_WIDTHS: PaneWidths = { sidebar: 260, list: 380 };

export const clampWidth = (pane: keyof PaneWidths, px: number) =>
  Math.round(Math.min(PANE_LIMITS[pane][1], Math.max(PANE_LIMITS[pane][0], px)));

// The reader's least width: below it a Chinese title wraps every few
// characters and the reader's buttons stack. The window's minimum width
// (800) is what the two panes' least widths leave it.
export const READER_MIN = 360;

// The widths shown in a window `windowWidth` wide: the list gives way first,
// then the sidebar, each down to its least width. The kept widths are not
// changed, so a wider window shows them again.
export function fitPanes(widths: PaneWidths, windowWidth: number): PaneWidths {
  const room = windowWidth - READER_MIN;
  let { sidebar, list } = widths;
  if (sidebar + list > room) list = Math.max(PANE_LIMITS.list[0], room - sidebar);
  if (sidebar + list > room) sidebar = Math.max(PANE_LIMITS.sidebar[0], room - list);
  return sidebar === widths.sidebar && list === widths.list ? widths : { sidebar, list };
}

export function paneWidths(): PaneWidths {
  const saved = read(PANES_KEY) as Partial<PaneWidths> | null;
  const pick = (pane: keyof PaneWidths) =>
    typeof saved?.[pane] === 'number' && Number.isFinite(saved[pane]) ? clampWidth(pane, saved[pane]!) : DEFAULT_WIDTHS[pane];
  return { sidebar: pick('sidebar'), list: pick('list') };
}

export function keepPaneWidths(widths: PaneWidths): void {
  write(PANES_KEY, widths);
}
