// The tree's context menus: a feed's, a book's or a folder's entries, listed
// by their modules and run against the reader's state.
import { useState } from 'preact/hooks';
import type { ArticleScope, FeedWithCounts } from '../api';
import type { DialogState } from './dialogState';
import { bookMenu } from './menus/bookMenu';
import type { MenuContext } from './menus/context';
import { feedMenu } from './menus/feedMenu';
import { folderMenu } from './menus/folderMenu';
import type { MenuEntry } from './menus/Menu';
import { isBookFeed, type MenuTarget } from './Sidebar';
import type { FeedTree } from './useFeedTree';

export function useContextMenu({ tree, reloadList, fail, refreshFeed, markAllRead, openDialog }: {
  tree: FeedTree;
  reloadList(): void;
  fail(e: unknown): void;
  refreshFeed(feed: FeedWithCounts): void;
  markAllRead(scope: ArticleScope): void;
  openDialog(dialog: DialogState): void;
}) {
  const [menu, setMenu] = useState<{ x: number; y: number; entries: MenuEntry[] } | null>(null);
  // Runs a change and reloads the tree, or says why it failed.
  const act = (p: Promise<unknown>) => p.then(() => tree.loadFeeds(), fail);
  const context: MenuContext = {
    folders: tree.folders,
    act: (p) => void act(p),
    actOnList: (p) => void p.then(() => {
      reloadList();
      return tree.loadFeeds();
    }, fail),
    refreshFeed,
    markAllRead,
    openDialog,
  };
  const show = (t: MenuTarget, x: number, y: number) => setMenu({
    x, y,
    entries: t.kind === 'folder' ? folderMenu(t.folder, context)
      : isBookFeed(t.feed) ? bookMenu(t.feed, context) : feedMenu(t.feed, context),
  });
  return { menu, show, close: () => setMenu(null), act };
}
