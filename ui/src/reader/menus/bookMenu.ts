// The context menu of a book on the shelf. A book is a feed underneath, and
// for now its menu offers what a feed's does.
import type { FeedWithCounts } from '../../api';
import type { MenuEntry } from '../Dialogs';
import type { MenuContext } from './context';
import {
  folderEntries, imageEntries, intervalEntries, muteEntry, parseModeEntries, pinEntries, readEntries, removeEntries,
} from './feedEntries';

export const bookMenu = (book: FeedWithCounts, ctx: MenuContext): MenuEntry[] => [
  ...readEntries(book, ctx),
  ...pinEntries(book, ctx),
  muteEntry(book, ctx),
  ...intervalEntries(book, ctx),
  ...parseModeEntries(book, ctx),
  ...imageEntries(book, ctx),
  ...folderEntries(book, ctx),
  ...removeEntries(book, ctx),
];
