// Moving through the articles: the next or previous one in the list, the next
// feed with unread articles, and the next unread article across feeds.
import type { AccountView } from '../accounts/api';
import type { Row } from './ArticleList';
import { visibleFeeds, type View } from './Sidebar';
import type { ArticleListState } from './useArticleList';
import type { FeedTree } from './useFeedTree';

export function useReaderMoves({ tree, accounts, list, searchRows, selectedId, open, selectView, say }: {
  tree: FeedTree;
  accounts: AccountView[];
  list: ArticleListState;
  // The results of a search, when they stand in the list's place.
  searchRows: Row[] | null;
  selectedId: number | null;
  open(id: number): void;
  selectView(view: View): void;
  say(text: string): void;
}) {
  const { pager, view } = list;
  const rows = () => searchRows ?? pager.rows;

  const step = async (delta: number) => {
    const i = rows().findIndex((r) => r.id === selectedId);
    let to = i < 0 ? 0 : i + delta;
    if (to < 0) return;
    if (!searchRows && to >= pager.rows.length) {
      await pager.ensure(to);
      to = Math.min(to, pager.rows.length - 1);
    }
    const row = rows()[to];
    if (row && row.id !== selectedId) open(row.id);
  };

  const stepFeed = (delta: number) => {
    const order = visibleFeeds(tree.feeds, tree.folders, accounts);
    if (order.length === 0) return;
    const at = view.kind === 'feed' ? order.findIndex((f) => f.id === view.id) : delta > 0 ? -1 : order.length;
    for (let k = 1; k <= order.length; k++) {
      const f = order[(((at + delta * k) % order.length) + order.length) % order.length];
      if (f.unread_count > 0) return selectView({ kind: 'feed', id: f.id });
    }
  };

  // The next unread article after the open one in this list; past its end,
  // the first unread one of the next feed that has any.
  const nextUnread = async () => {
    const from = rows().findIndex((r) => r.id === selectedId) + 1;
    for (let i = from; ; i++) {
      if (!searchRows && i >= pager.rows.length && !pager.done) await pager.ensure(i);
      const row = rows()[i];
      if (!row) break;
      if (!row.read && row.id !== selectedId) return open(row.id);
    }
    const order = visibleFeeds(tree.feeds, tree.folders, accounts);
    const at = view.kind === 'feed' ? order.findIndex((f) => f.id === view.id) : -1;
    for (let k = 1; k <= order.length; k++) {
      const f = order[(at + k) % order.length];
      if (f.unread_count === 0 || (view.kind === 'feed' && f.id === view.id)) continue;
      selectView({ kind: 'feed', id: f.id });
      list.afterLoad.current = () => {
        const first = pager.rows.find((r) => !r.read);
        if (first) open(first.id);
      };
      return;
    }
    say('没有更多未读文章');
  };

  return { step, stepFeed, nextUnread };
}

export type ReaderMoves = ReturnType<typeof useReaderMoves>;
