// The context menu of a feed in the sidebar.
import { api, type FeedWithCounts } from '../../api';
import type { MenuEntry } from './Menu';
import type { MenuContext } from './context';
import {
  folderEntries, imageEntry, intervalEntry, muteEntry, parseModeEntry, pinEntries, readEntries, removeEntries,
} from './feedEntries';

export const feedMenu = (f: FeedWithCounts, ctx: MenuContext): MenuEntry[] => [
  ...readEntries(f, ctx),
  ...pinEntries(f, ctx),
  { label: f.favorite ? '取消收藏' : '收藏', run: () => ctx.act(api.setFeedFavorite(f.id, !f.favorite)) },
  muteEntry(f, ctx),
  { label: '', heading: true },
  intervalEntry(f, ctx),
  parseModeEntry(f, ctx),
  imageEntry(f, ctx),
  ...folderEntries(f, ctx),
  ...removeEntries(f, ctx),
];
