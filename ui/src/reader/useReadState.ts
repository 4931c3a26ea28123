// Read and star flags set here: shown at once in the list, the reader and the
// counts, taken back when the backend refuses them; and mark-all-read with its undo.
import type { RefObject } from 'preact';
import { api, errorText, type ArticleListItem, type ArticleScope } from '../api';
import type { Row } from './ArticleList';
import type { ArticleDetailState } from './useArticleDetail';
import type { ArticleListState } from './useArticleList';
import type { FeedTree } from './useFeedTree';
import type { SearchBox } from './useSearch';
import type { Toaster } from './useToast';

// Unread ids are gathered this many at a time before a mark-all-read.
const ID_PAGE = 1000;
// Undo sends one command per article, this many at a time.
const UNDO_BATCH = 8;

type ReadRow = { id: number; feed_id: number; read: boolean; published_at: number | null };

export function useReadState({ tree, list, search, detail, toast, scopeRef }: {
  tree: FeedTree; list: ArticleListState; search: SearchBox; detail: ArticleDetailState; toast: Toaster;
  scopeRef: RefObject<ArticleScope>;
}) {
  const patchRow = (id: number, change: { read?: boolean; starred?: boolean }) => {
    detail.patch(id, change);
    list.pager.patch(id, change as Partial<ArticleListItem>);
    search.patchRows((r) => (r.id === id ? { ...r, ...change } : r));
  };

  const setRead = async (row: ReadRow, read: boolean) => {
    if (row.read === read) return;
    const written = tree.countWrite();
    patchRow(row.id, { read });
    tree.countRead(row.feed_id, read, row.published_at);
    try {
      await api.setRead(row.id, read);
    } catch (e) {
      patchRow(row.id, { read: !read });
      tree.countRead(row.feed_id, !read, row.published_at);
      toast.fail(e);
    } finally {
      written();
    }
  };

  const setStarred = async (row: { id: number; starred: boolean }, starred: boolean) => {
    patchRow(row.id, { starred });
    try {
      await api.setStarred(row.id, starred);
    } catch (e) {
      patchRow(row.id, { starred: !starred });
      toast.fail(e);
    }
  };

  // The ids that a mark of `scope` turns read, gathered first so that an undo
  // gives back the unread state of exactly these.
  const unreadIds = async (scope: ArticleScope): Promise<number[]> => {
    // An article arriving between two pages shifts the offsets: ids are kept once.
    const ids = new Set<number>();
    for (let offset = 0; ; offset += ID_PAGE) {
      const page = await api.listArticles({ ...scope, unread: true, sort_asc: false }, ID_PAGE, offset);
      for (const r of page) ids.add(r.id);
      if (page.length < ID_PAGE) return [...ids];
    }
  };

  const showRead = (ids: number[], read: boolean) => {
    const set = new Set(ids);
    detail.patchRead(set, read);
    list.pager.patchSome(set, { read });
    search.patchRows((r: Row) => (set.has(r.id) ? { ...r, read } : r));
  };

  const undoMarkRead = async (ids: number[]) => {
    toast.setToast(null);
    showRead(ids, false);
    const { failed } = await sendRead(ids, false);
    tree.countsChanged();
    await tree.loadFeeds();
    list.reload();
    if (failed.length) toast.say(`${failed.length} 篇未能恢复为未读：${errorText(failed[0])}`, true);
    else toast.say(`已恢复 ${ids.length} 篇为未读`);
  };

  const markAllRead = async (scope: ArticleScope = scopeRef.current!) => {
    try {
      const ids = await unreadIds(scope);
      // A feed's own mark is the same scope mark, under the feed's command.
      const onlyFeed = Object.keys(scope).length === 1 && scope.feed_id != null;
      const marked = onlyFeed ? await api.markFeedRead(scope.feed_id!) : await api.markScopeRead(scope);
      // Articles that came in between the gathering and the mark are read too,
      // and no undo knows them.
      const unknown = typeof marked === 'number' ? Math.max(0, marked - ids.length) : 0;
      showRead(ids, true);
      tree.countsChanged();
      await tree.loadFeeds();
      list.reload();
      toast.setToast(ids.length
        ? {
          text: `已将 ${ids.length + unknown} 篇标为已读${unknown ? `（其中 ${unknown} 篇新到文章不能撤销）` : ''}`,
          error: false, undo: () => undoMarkRead(ids),
        }
        : { text: '没有未读文章', error: false });
    } catch (e) {
      toast.fail(e);
    }
  };

  // Sends set_read for each id, UNDO_BATCH at a time; the ids that went through,
  // and the failures.
  const sendRead = async (ids: number[], read: boolean) => {
    const done: number[] = [];
    const failed: unknown[] = [];
    for (let at = 0; at < ids.length; at += UNDO_BATCH) {
      const batch = ids.slice(at, at + UNDO_BATCH);
      const settled = await Promise.allSettled(batch.map((id) => api.setRead(id, read)));
      settled.forEach((d, k) => (d.status === 'fulfilled' ? done.push(batch[k]) : failed.push(d.reason)));
    }
    return { done, failed };
  };

  // With search results in the list's place, "mark all read" marks those
  // results: the view behind them is not what the user sees.
  const markResultsRead = async () => {
    const { rows, more, busy } = search.search;
    if (busy || !rows) return toast.say('搜索还没有结果，稍后再标为已读');
    const unread = rows.filter((r) => !r.read).map((r) => r.id);
    if (!unread.length) return toast.setToast({ text: '搜索结果中没有未读文章', error: false });
    const written = tree.countWrite();
    try {
      const { done, failed } = await sendRead(unread, true);
      showRead(done, true);
      tree.countsChanged();
      await tree.loadFeeds();
      list.reload();
      const listed = more ? `列出的 ${rows.length} 篇搜索结果` : '搜索结果';
      const unmarked = failed.length ? `，${failed.length} 篇未能标记：${errorText(failed[0])}` : '';
      toast.setToast({
        text: `已将${listed}中的 ${done.length} 篇标为已读${unmarked}`, error: failed.length > 0,
        undo: done.length ? () => undoMarkRead(done) : undefined,
      });
    } finally {
      written();
    }
  };

  // Shift+A and the list's button: the search results when they are shown, else the view.
  const markShownRead = () => (search.search.rows || search.search.busy ? markResultsRead() : markAllRead());

  return { setRead, setStarred, markAllRead, markShownRead };
}

export type ReadState = ReturnType<typeof useReadState>;
