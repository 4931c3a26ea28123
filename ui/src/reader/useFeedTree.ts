// The sidebar's tree: feeds, folders and books with their counts, loaded from
// the backend and moved ahead of it when read state changes here.
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { api, type ArticleScope, type FeedWithCounts, type FolderWithCount } from '../api';
import { bookApi, type BookListItem } from '../books/api';
import { countReads } from './countReads';
import { keepCurrent, loadFailures, noteFailure, type Failures } from './failures';
import { isBookFeed } from './Sidebar';

// What the sidebar's unread figure counts: the local feeds' unread articles
// published in the last 24 hours.
export const RECENT_SECONDS = 86400;
export const recentUnreadScope = (nowMs: number): ArticleScope =>
  ({ unread: true, since: Math.floor(nowMs / 1000) - RECENT_SECONDS, local_only: true });
const isRecentLocal = (feed: FeedWithCounts, publishedAt: number | null | undefined, nowMs: number) =>
  feed.account_id === null && !isBookFeed(feed) && publishedAt != null
  && publishedAt >= Math.floor(nowMs / 1000) - RECENT_SECONDS;

export function useFeedTree(fail: (e: unknown) => void) {
  const [feeds, setFeeds] = useState<FeedWithCounts[]>([]);
  const [folders, setFolders] = useState<FolderWithCount[]>([]);
  const [books, setBooks] = useState<BookListItem[]>([]);
  const [recentUnread, setRecentUnread] = useState<number | null>(null);
  const [failures, setFailures] = useState<Failures>(loadFailures);
  const noteRefresh = (feedId: number, reason: string | null) =>
    setFailures((all) => noteFailure(all, feedId, reason));

  // A read of the backend's counts that may lack changes made here is done again (countReads).
  const reads = useRef(countReads()).current;
  const loadFeeds = useCallback(async (): Promise<void> => {
    try {
      const mark = reads.mark();
      const [f, d, n, b] = await Promise.all([api.listFeeds(), api.listFolders(),
        api.countScopeUnread(recentUnreadScope(Date.now())), bookApi.listBooks()]);
      const settled = reads.settle(mark);
      if (settled === 'again') return loadFeeds();
      if (settled === 'later') return;
      setFeeds(f);
      setBooks(b);
      setFailures((all) => keepCurrent(all, f));
      setFolders(d);
      setRecentUnread(n);
    } catch (e) {
      fail(e);
    }
  }, []);
  // A write of read state went through: a read of the counts that overlapped it goes again.
  const countsChanged = () => reads.touched();
  // A write of read state begins; the function it gives marks its end.
  const countWrite = () => {
    const ended = reads.writing();
    return () => {
      if (ended()) void loadFeeds();
    };
  };

  const feedById = useMemo(() => new Map(feeds.map((f) => [f.id, f])), [feeds]);

  // Read and unread change counts here at once; the backend's figures follow.
  const countRead = (feedId: number, nowRead: boolean, publishedAt?: number | null) => {
    reads.touched();
    const d = nowRead ? -1 : 1;
    const feed = feedById.get(feedId);
    setFeeds((all) => all.map((f) => (f.id === feedId ? { ...f, unread_count: Math.max(0, f.unread_count + d) } : f)));
    if (feed?.folder_id != null)
      setFolders((all) => all.map((f) => (f.id === feed.folder_id ? { ...f, unread_count: Math.max(0, f.unread_count + d) } : f)));
    if (feed && isRecentLocal(feed, publishedAt, Date.now())) setRecentUnread((n) => (n === null ? n : Math.max(0, n + d)));
  };

  // `shown` is the tree's order as drawn; the feed moves in front of `beforeId`.
  const reorder = async (feedId: number, beforeId: number, shown: FeedWithCounts[]) => {
    const order = shown.map((f) => f.id).filter((id) => id !== feedId);
    order.splice(order.indexOf(beforeId), 0, feedId);
    try {
      await api.setFeedOrder(order);
      // The list follows the order once it is the chosen one.
      await api.setSetting('feed_sort_mode', 'custom');
    } catch (e) {
      fail(e);
    }
    await loadFeeds();
  };

  return { feeds, folders, books, recentUnread, failures, feedById, noteRefresh, loadFeeds, countsChanged, countWrite, countRead, reorder };
}

export type FeedTree = ReturnType<typeof useFeedTree>;
