// The middle pane's list: the chosen view and its order, its rows paged in
// from the backend, and what runs once a newly chosen view has its first page.
import type { RefObject } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, type ArticleListItem, type ArticleScope, type FeedWithCounts } from '../api';
import { Pager } from './paging';
import { lastView } from './remember';
import { isBookFeed, type View } from './Sidebar';

const PAGE = 200;

export function scopeOf(view: View, sortAsc: boolean): ArticleScope {
  const scope: ArticleScope = sortAsc ? { sort_asc: true } : {};
  switch (view.kind) {
    case 'unread': return { ...scope, unread: true };
    case 'starred': return { ...scope, starred: true };
    case 'recent': return { ...scope, recent: true };
    case 'feed': return { ...scope, feed_id: view.id };
    case 'folder': return { ...scope, folder_id: view.id };
    case 'account': return { ...scope, account_id: view.id };
    case 'tag': return { ...scope, tag: view.tag };
    default: return scope;
  }
}

// `open` shows an article; the one kept from the last session opens with its list.
export function useArticleList(feeds: FeedWithCounts[], open: RefObject<(id: number) => void>) {
  // The last view and article come back after a reload.
  const restored = useRef(lastView());
  const [view, setView] = useState<View>(restored.current.view);
  const [sortAsc, setSortAsc] = useState(false);
  const [, setVersion] = useState(0);
  const pager = useRef<Pager<ArticleListItem>>(null as unknown as Pager<ArticleListItem>);
  pager.current ??= new Pager<ArticleListItem>(() => Promise.resolve([]), PAGE, () => setVersion((v) => v + 1));
  // What the list draws now: live reloads read these rows and the first page.
  const inView = useRef({ first: 0, last: PAGE });
  const [loading, setLoading] = useState(true);
  // Runs once the list of a newly chosen view has its first page.
  const afterLoad = useRef<(() => void) | null>(null);
  if (restored.current.article !== null) {
    const id = restored.current.article;
    restored.current.article = null;
    afterLoad.current = () => open.current?.(id);
  }
  const painted = useRef(false);

  // A book reads from its first chapter: its list starts oldest first, and the
  // toggle turns it the other way.
  const bookView = view.kind === 'feed' && feeds.some((f) => f.id === view.id && isBookFeed(f));
  const listAsc = bookView ? !sortAsc : sortAsc;
  const scope = useMemo(() => scopeOf(view, listAsc), [view, listAsc]);
  const scopeRef = useRef(scope);
  scopeRef.current = scope;

  useEffect(() => {
    setLoading(true);
    const s = scope;
    pager.current.reset((limit, offset) => api.listArticles(s, limit, offset));
    pager.current.ensure(0).finally(() => {
      setLoading(false);
      afterLoad.current?.();
      afterLoad.current = null;
      if (!painted.current) {
        painted.current = true;
        requestAnimationFrame(() => performance.mark('tl-reader-ready'));
      }
    });
  }, [scope]);

  // The rows on screen again from the backend; `fromTop` reloads the first page instead.
  const reload = (fromTop = false) => void pager.current.reload(fromTop ? undefined : inView.current);

  return {
    view, setView, listAsc, toggleSort: () => setSortAsc((s) => !s), scope, scopeRef,
    pager: pager.current, inView, loading, afterLoad, reload,
  };
}

export type ArticleListState = ReturnType<typeof useArticleList>;
