// What a context menu's entries may do: the reader hands these in, so a menu
// module lists its entries and holds no state of its own.
import type { ArticleScope, FeedWithCounts, FolderWithCount } from '../../api';
import type { DialogState } from '../dialogState';

export interface MenuContext {
  folders: FolderWithCount[];
  // Runs a change and reloads the tree, or shows why it failed.
  act(change: Promise<unknown>): void;
  // The same, for a change to what the open list draws: the list reloads too.
  actOnList(change: Promise<unknown>): void;
  refreshFeed(feed: FeedWithCounts): void;
  markAllRead(scope: ArticleScope): void;
  openDialog(dialog: DialogState): void;
}
