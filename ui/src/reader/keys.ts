// The keyboard map of the reader.
export type Action =
  | 'next' | 'prev' | 'nextFeed' | 'prevFeed' | 'star' | 'toggleRead' | 'open'
  | 'refresh' | 'search' | 'markAllRead' | 'help' | 'settings' | 'escape';

export const KEY_SHEET: [string, string][] = [
  ['j / k', '下一篇 / 上一篇文章'],
  ['n / p', '下一个 / 上一个有未读的订阅源'],
  ['s', '加星标 / 取消星标'],
  ['m', '标为已读 / 未读'],
  ['o / Enter', '在浏览器中打开原文'],
  ['r', '刷新'],
  ['/', '搜索'],
  ['Shift + A', '全部标为已读'],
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

export function actionFor(e: KeyLike): Action | null {
  if (e.key === 'Escape') return 'escape';
  if (e.ctrlKey || e.altKey || e.metaKey || editing(e.target)) return null;
  switch (e.key) {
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
    case 'Enter': {
      // Enter on a button or link is that control's own.
      const el = e.target as HTMLElement | null;
      return el && typeof el.closest === 'function' && el.closest('button, a, [role="treeitem"]')
        ? null : 'open';
    }
    default: return null;
  }
}
