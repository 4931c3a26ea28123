// The keyboard map of the reader.
export type Action =
  | 'next' | 'prev' | 'nextFeed' | 'prevFeed' | 'star' | 'toggleRead' | 'open'
  | 'refresh' | 'search' | 'markAllRead' | 'help' | 'settings' | 'escape'
  | 'pageDown' | 'pageUp' | 'spaceDown' | 'pageNext' | 'pagePrev' | 'nextUnread' | 'subscribe' | 'undo';

export const KEY_SHEET: [string, string][] = [
  ['j / k', '下一篇 / 上一篇文章'],
  ['n / p', '下一个 / 上一个有未读的订阅源'],
  ['u', '下一篇未读文章（跨订阅源）'],
  ['Space', '向下翻页（PDF 读完一页翻到下一页）；读到末尾时打开下一篇未读文章（书中先打开下一章）'],
  ['Shift + Space', '向上翻页'],
  ['PageDown / PageUp', '文章向下 / 向上翻页'],
  ['← / →', 'PDF 上一页 / 下一页'],
  ['s', '加星标 / 取消星标'],
  ['m', '标为已读 / 未读'],
  ['o / Enter', '在浏览器中打开原文'],
  ['r', '刷新'],
  ['a', '添加订阅'],
  ['/', '搜索'],
  ['Shift + A', '全部标为已读（显示搜索结果时只标记这些结果）'],
  ['z', '撤销刚才的全部标为已读（几秒内）'],
  [',', '设置'],
  ['?', '显示快捷键'],
  ['Esc', '关闭弹出内容'],
];

interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
}

const editing = (t: EventTarget | null) => {
  const el = t as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  return el.closest('input, textarea, select, [contenteditable="true"]') !== null;
};

const ownsKey = (t: EventTarget | null) => {
  const el = t as HTMLElement | null;
  return !!el && typeof el.closest === 'function' && el.closest('button, a, [role="treeitem"], audio, video') !== null;
};

// A tree item, a splitter or a player moves with the arrows itself; a button does not.
const ownsArrows = (t: EventTarget | null) => {
  const el = t as HTMLElement | null;
  return !!el && typeof el.closest === 'function'
    && el.closest('[role="treeitem"], [role="separator"], [role="slider"], [role="menu"], audio, video') !== null;
};

export function actionFor(e: KeyLike): Action | null {
  if (e.key === 'Escape') return 'escape';
  if (e.ctrlKey || e.altKey || e.metaKey || editing(e.target)) return null;
  switch (e.key) {
    // The article pages from wherever the focus is, save a control of its own.
    case ' ': return ownsKey(e.target) ? null : e.shiftKey ? 'pageUp' : 'spaceDown';
    case 'PageDown': return 'pageDown';
    case 'PageUp': return 'pageUp';
    case 'ArrowRight': return ownsArrows(e.target) ? null : 'pageNext';
    case 'ArrowLeft': return ownsArrows(e.target) ? null : 'pagePrev';
    case 'u': return 'nextUnread';
    case 'a': return 'subscribe';
    case 'z': return 'undo';
    case 'j': return 'next';
    case 'k': return 'prev';
    case 'n': return 'nextFeed';
    case 'p': return 'prevFeed';
    case 's': return 'star';
    case 'm': return 'toggleRead';
    case 'o': return 'open';
    case 'r': return 'refresh';
    case '/': return 'search';
    case 'A': return e.shiftKey ? 'markAllRead' : null;
    case '?': return 'help';
    case ',': return 'settings';
    // Enter on a button or link is that control's own.
    case 'Enter': return ownsKey(e.target) ? null : 'open';
    default: return null;
  }
}
