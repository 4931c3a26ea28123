// The context menu of a feed in the sidebar.
import type { FeedWithCounts } from '../../api';
import type { MenuEntry } from '../Dialogs';
import type { MenuContext } from './context';
import {
  folderEntries, imageEntries, intervalEntries, muteEntry, parseModeEntries, pinEntries, readEntries, removeEntries,
} from './feedEntries';

export const feedMenu = (f: FeedWithCounts, ctx: MenuContext): MenuEntry[] => [
  ...readEntries(f, ctx),
  ...pinEntries(f, ctx),
  muteEntry(f, ctx),
  ...intervalEntries(f, ctx),
  ...parseModeEntries(f, ctx),
  ...imageEntries(f, ctx),
  ...folderEntries(f, ctx),
  ...removeEntries(f, ctx),
];
