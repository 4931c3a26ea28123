// Fetching feeds anew: all of them with progress, or one; and what the
// backend's own refreshes announce while they run.
import { useEffect, useState } from 'preact/hooks';
import { api, errorText, type FeedWithCounts } from '../api';
import { listen } from '../ipc';
import { createLive } from './live';
import { isBookFeed } from './Sidebar';
import type { ArticleListState } from './useArticleList';
import type { FeedTree } from './useFeedTree';
import type { Toaster } from './useToast';

export function useRefresh({ tree, list, toast, indexChanged }: {
  tree: FeedTree; list: ArticleListState; toast: Toaster;
  // New articles may lag in the full-text index.
  indexChanged(): void;
}) {
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);

  useEffect(() => {
    const live = createLive({
      reloadFeeds: () => void tree.loadFeeds(),
      reloadList: () => list.reload(),
      feedDone: (done) => {
        tree.noteRefresh(done.feed_id, done.outcome.kind === 'failed' ? done.outcome.error : null);
        setProgress((p) => (p ? { ...p, done: Math.min(p.total, p.done + 1) } : p));
      },
    });
    const stops = [
      listen('refresh:feed-done', live.onFeedDone),
      listen('refresh:idle', () => live.onIdle()),
      listen('refresh:icon', () => live.onIcon()),
    ];
    return () => stops.forEach((s) => s());
  }, []);

  const refreshAll = async () => {
    if (progress) return;
    const total = tree.feeds.filter((f) => !f.muted && !isBookFeed(f) && f.account_id === null).length;
    setProgress({ done: 0, total });
    try {
      const sum = await api.refreshAll();
      toast.say(`刷新完成：${sum.total} 个订阅源，新文章 ${sum.new_articles} 篇${sum.failed ? `，失败 ${sum.failed} 个` : ''}`);
    } catch (e) {
      toast.fail(e);
    } finally {
      setProgress(null);
      await tree.loadFeeds();
      list.reload(true);
      indexChanged();
    }
  };

  const refreshFeed = async (feed: FeedWithCounts) => {
    toast.say(`正在刷新 ${feed.title || feed.url}…`);
    try {
      const status = await api.refreshFeed(feed.id);
      tree.noteRefresh(feed.id, null);
      const fetched = /^fetched:(\d+)$/.exec(status);
      const synced = /^account_synced:(\d+)$/.exec(status);
      toast.say(fetched ? `新文章 ${fetched[1]} 篇` : synced ? `账户已同步，收到 ${synced[1]} 篇文章`
        : status === 'not_modified' ? '没有新内容' : status);
      await tree.loadFeeds();
      list.reload(true);
      indexChanged();
    } catch (e) {
      tree.noteRefresh(feed.id, errorText(e));
      toast.fail(e);
      await tree.loadFeeds();
    }
  };

  return { progress, refreshAll, refreshFeed };
}

export type Refresh = ReturnType<typeof useRefresh>;
