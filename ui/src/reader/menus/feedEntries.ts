// Groups of entries that a feed's and a book's menu share.
import { api, type FeedWithCounts } from '../../api';
import type { MenuEntry } from './Menu';
import type { MenuContext } from './context';

const INTERVALS: [number, string][] = [
  [900, '15 分钟'], [1800, '30 分钟'], [3600, '1 小时'], [10800, '3 小时'],
  [21600, '6 小时'], [43200, '12 小时'], [86400, '1 天'],
];

export const readEntries = (f: FeedWithCounts, ctx: MenuContext): MenuEntry[] => [
  { label: '刷新', run: () => ctx.refreshFeed(f) },
  { label: '全部标为已读', run: () => ctx.markAllRead({ feed_id: f.id }) },
];

// The announcement feed stays pinned, outside folders, and subscribed: the
// backend refuses those changes, so they are not offered.
export const pinEntries = (f: FeedWithCounts, ctx: MenuContext): MenuEntry[] =>
  f.is_system ? [] : [{ label: f.pinned ? '取消置顶' : '置顶', run: () => ctx.act(api.setFeedPinned(f.id, !f.pinned)) }];

export const muteEntry = (f: FeedWithCounts, ctx: MenuContext): MenuEntry =>
  ({ label: f.muted ? '取消静音' : '静音（不自动刷新）', run: () => ctx.act(api.setFeedMuted(f.id, !f.muted)) });

// The rarely changed choices each open a list of their own in the menu's
// frame, named with the current choice, so the menu stays shorter than the window.
const chosen = (title: string, entries: MenuEntry[]) => {
  const current = entries.find((m) => m.checked)?.label;
  return current ? `${title}：${current}` : title;
};

export const intervalEntry = (f: FeedWithCounts, ctx: MenuContext): MenuEntry => {
  const submenu = INTERVALS.map(([secs, label]) => ({
    label, checked: f.refresh_interval === secs, run: () => ctx.act(api.setFeedInterval(f.id, secs)),
  }));
  return { label: chosen('刷新间隔', submenu), submenu };
};

export const parseModeEntry = (f: FeedWithCounts, ctx: MenuContext): MenuEntry => {
  const submenu = ([['summary', '订阅源摘要'], ['fulltext', '抓取全文'], ['web', '网页']] as const).map(([mode, label]) => ({
    label, checked: f.parse_mode === mode, run: () => ctx.act(api.setFeedParseMode(f.id, mode)),
  }));
  return { label: chosen('解析方式', submenu), submenu };
};

export const imageEntry = (f: FeedWithCounts, ctx: MenuContext): MenuEntry => ({
  label: '图片',
  submenu: [
    { label: '列表图片', heading: true },
    ...([[null, '跟随默认'], ['header', '头图'], ['first', '正文首图']] as const).map(([mode, label]) => ({
      label, checked: f.image_preview === mode, run: () => ctx.actOnList(api.setFeedImagePreview(f.id, mode)),
    })),
    { label: '', heading: true },
    { label: '通过图片代理加载', checked: f.media_proxy, run: () => ctx.act(api.setFeedMediaProxy(f.id, !f.media_proxy)) },
  ],
});

// An account's feeds keep the folders of its server.
export const folderEntries = (f: FeedWithCounts, ctx: MenuContext): MenuEntry[] => {
  if (f.account_id !== null || f.is_system) return [];
  const submenu = [
    { label: '（不放入文件夹）', checked: f.folder_id === null, run: () => ctx.act(api.setFeedFolder(f.id, null)) },
    ...ctx.folders.filter((d) => d.kind === 'feed' && d.account_id === null).map((d) => ({
      label: d.name, checked: f.folder_id === d.id, run: () => ctx.act(api.setFeedFolder(f.id, d.id)),
    })),
  ];
  return [{ label: f.folder_id === null ? '文件夹' : chosen('文件夹', submenu), submenu }];
};

export const removeEntries = (f: FeedWithCounts, ctx: MenuContext): MenuEntry[] =>
  f.is_system ? [] : [
    { label: '', heading: true },
    { label: f.account_id !== null ? '取消订阅…' : '删除订阅…', danger: true, run: () => ctx.openDialog({ kind: 'removeFeed', feed: f }) },
  ];
