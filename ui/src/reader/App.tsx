// The reader's three panes, the state they share, and the keyboard.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  api, errorText, type ArticleDetail, type ArticleListItem, type ArticleScope, type FeedWithCounts,
  type FolderWithCount,
} from '../api';
import { DigestDialog } from '../ai/Digest';
import { host, listen, openUrl, schemeOrigin } from '../ipc';
import { subscribeAccount } from '../accounts/api';
import { useAccounts } from '../accounts/useAccounts';
import { lazy, useLazy } from '../lazy';
import { AI_ASSIGN_SECTION } from '../settings/sections';
import { applyTheme, themeChoice, type ThemeChoice } from '../theme';
import { ArticleList, type Row } from './ArticleList';
import { Menu, type MenuEntry } from './menus/Menu';
import type { DialogState } from './dialogState';
import { ReaderDialogs } from './ReaderDialogs';
import type { MenuContext } from './menus/context';
import { bookMenu } from './menus/bookMenu';
import { feedMenu } from './menus/feedMenu';
import { folderMenu } from './menus/folderMenu';
import { actionFor, type Action } from './keys';
import { keepCurrent, loadFailures, noteFailure, type Failures } from './failures';
import { createLive } from './live';
import { Pager } from './paging';
import { Reader, type Shown } from './Reader';
import { TagList } from './TagList';
import { DockerChip } from './DockerChip';
import { isBookFeed, Sidebar, visibleFeeds, type MenuTarget, type View } from './Sidebar';
import { retargetEbook, STORED_EBOOK_ORIGIN } from './urls';
import { clampWidth, keepPaneWidths, keepView, lastView, PANE_LIMITS, paneWidths, type PaneWidths } from './remember';
import { Splitter } from './Splitter';
import { bookApi, type BookListItem } from '../books/api';

const settingsScreen = lazy(() => import('../settings'));


const PAGE = 200;
// How long mark-all-read can be taken back.
const UNDO_MS = 6000;
// Unread ids are gathered this many at a time before a mark-all-read.
const ID_PAGE = 1000;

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

// What the sidebar's unread figure counts: the local feeds' unread articles
// published in the last 24 hours.
export const RECENT_SECONDS = 86400;
export const recentUnreadScope = (nowMs: number): ArticleScope =>
  ({ unread: true, since: Math.floor(nowMs / 1000) - RECENT_SECONDS, local_only: true });
const isRecentLocal = (feed: FeedWithCounts, publishedAt: number | null | undefined, nowMs: number) =>
  feed.account_id === null && !isBookFeed(feed) && publishedAt != null
  && publishedAt >= Math.floor(nowMs / 1000) - RECENT_SECONDS;

type Toast = { text: string; error: boolean; undo?: () => Promise<void> };

type SearchState = { query: string; mode: 'text' | 'title'; rows: Row[] | null; error: string | null; busy: boolean };

export function App() {
  const [feeds, setFeeds] = useState<FeedWithCounts[]>([]);
  const [folders, setFolders] = useState<FolderWithCount[]>([]);
  const [books, setBooks] = useState<BookListItem[]>([]);
  // The place in the chapter a book's link asked for, until that chapter shows.
  const [anchor, setAnchor] = useState<{ id: number; name: string } | null>(null);
  const [recentUnread, setRecentUnread] = useState<number | null>(null);
  const [failures, setFailures] = useState<Failures>(loadFailures);
  const noteRefresh = (feedId: number, reason: string | null) =>
    setFailures((all) => noteFailure(all, feedId, reason));
  // The last view and article come back after a reload.
  const restored = useRef(lastView());
  const [view, setView] = useState<View>(restored.current.view);
  const [sortAsc, setSortAsc] = useState(false);
  const [, setVersion] = useState(0);
  const pager = useRef<Pager<ArticleListItem>>(null as unknown as Pager<ArticleListItem>);
  // What the list draws now: live reloads read these rows and the first page.
  const inView = useRef({ first: 0, last: PAGE });
  pager.current ??= new Pager<ArticleListItem>(() => Promise.resolve([]), PAGE, () => setVersion((v) => v + 1));
  const [listLoading, setListLoading] = useState(true);
  const [search, setSearch] = useState<SearchState>({ query: '', mode: 'text', rows: null, error: null, busy: false });
  const [selectedId, setSelectedId] = useState<number | null>(null);
  const [shown, setShown] = useState<Shown>({ state: 'none' });
  const [fulltext, setFulltext] = useState<{ id: number; busy: boolean; error: string | null } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; entries: MenuEntry[] } | null>(null);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [settings, setSettings] = useState(false);
  // The section the settings open at, when they are opened for one.
  const [settingsAt, setSettingsAt] = useState<string | null>(null);
  const openSettings = (section: string | null = null) => { setSettingsAt(section); setSettings(true); };
  const [digest, setDigest] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const [widths, setWidths] = useState<PaneWidths>(paneWidths);
  const widthsNow = useRef(widths);
  const resize = (pane: keyof PaneWidths, px: number) => {
    widthsNow.current = { ...widthsNow.current, [pane]: clampWidth(pane, px) };
    setWidths(widthsNow.current);
  };
  const [origins, setOrigins] = useState<{ thumb: string | null; proxy: string | null }>({ thumb: null, proxy: null });
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice());
  const [desktop, setDesktop] = useState(false);
  // Chapter markup names a book's files under the stored origin; this host's
  // own is needed before a chapter is shown.
  const ebookOrigin = useRef<Promise<string>>(null as unknown as Promise<string>);
  ebookOrigin.current ??= schemeOrigin('ebook').catch(() => STORED_EBOOK_ORIGIN);
  const cache = useRef(new Map<number, ArticleDetail>());
  // The latest read and star flags set here, for a detail that arrives later.
  const flags = useRef(new Map<number, { read?: boolean; starred?: boolean }>());
  const current = useRef<number | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  // Stored articles the full-text index has not taken in yet; the next full-text search takes
  // them in first and so answers later.
  const [indexLag, setIndexLag] = useState(0);
  const checkIndexLag = async () => {
    try {
      setIndexLag((await api.getSearchIndexStatus()).pending);
    } catch {
      setIndexLag(0);
    }
  };
  const listBox = useRef<HTMLDivElement>(null);
  const readerBox = useRef<HTMLDivElement>(null);
  // Runs once the list of a newly chosen view has its first page.
  const afterLoad = useRef<(() => void) | null>(null);
  if (restored.current.article !== null) {
    const id = restored.current.article;
    restored.current.article = null;
    afterLoad.current = () => openRef.current(id);
  }
  const painted = useRef(false);

  const say = (text: string, error = false) => setToast({ text, error });
  const fail = (e: unknown) => say(errorText(e), true);
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), toast.undo ? UNDO_MS : toast.error ? 8000 : 3000);
    return () => clearTimeout(t);
  }, [toast]);

  // Counts changed here while a read of the backend's was under way may be
  // missing from it: that read is done again.
  const countEdits = useRef(0);
  const loadFeeds = useCallback(async (): Promise<void> => {
    try {
      const edits = countEdits.current;
      const [f, d, n, b] = await Promise.all([api.listFeeds(), api.listFolders(),
        api.countScopeUnread(recentUnreadScope(Date.now())), bookApi.listBooks()]);
      if (countEdits.current !== edits) return loadFeeds();
      setFeeds(f);
      setBooks(b);
      setFailures((all) => keepCurrent(all, f));
      setFolders(d);
      setRecentUnread(n);
    } catch (e) {
      fail(e);
    }
  }, []);

  // A sync brings feeds and articles: the tree and the list follow it.
  const accounts = useAccounts(() => {
    void loadFeeds();
    void pager.current.reload(inView.current);
  });

  // A book reads from its first chapter: its list starts oldest first, and the
  // toggle turns it the other way.
  const bookView = view.kind === 'feed' && feeds.some((f) => f.id === view.id && isBookFeed(f));
  const listAsc = bookView ? !sortAsc : sortAsc;
  const scope = useMemo(() => scopeOf(view, listAsc), [view, listAsc]);
  const scopeRef = useRef(scope);
  scopeRef.current = scope;

  useEffect(() => {
    setListLoading(true);
    const s = scope;
    pager.current.reset((limit, offset) => api.listArticles(s, limit, offset));
    pager.current.ensure(0).finally(() => {
      setListLoading(false);
      afterLoad.current?.();
      afterLoad.current = null;
      if (!painted.current) {
        painted.current = true;
        requestAnimationFrame(() => performance.mark('tl-reader-ready'));
      }
    });
  }, [scope]);

  useEffect(() => {
    void loadFeeds();
    host().then((h) => setDesktop(h !== 'web'), () => {});
    schemeOrigin('rssthumb').then((thumb) => setOrigins((o) => ({ ...o, thumb })), () => {});
    schemeOrigin('viruvi').then((proxy) => setOrigins((o) => ({ ...o, proxy })), () => {});
    const live = createLive({
      reloadFeeds: () => void loadFeeds(),
      reloadList: () => void pager.current.reload(inView.current),
      feedDone: (done) => {
        noteRefresh(done.feed_id, done.outcome.kind === 'failed' ? done.outcome.error : null);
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

  const rows: Row[] = search.rows ?? pager.current.rows;
  const feedById = useMemo(() => new Map(feeds.map((f) => [f.id, f])), [feeds]);

  // Read and unread change counts here at once; the backend's figures follow.
  const countRead = (feedId: number, nowRead: boolean, publishedAt?: number | null) => {
    countEdits.current++;
    const d = nowRead ? -1 : 1;
    const feed = feedById.get(feedId);
    setFeeds((all) => all.map((f) => (f.id === feedId ? { ...f, unread_count: Math.max(0, f.unread_count + d) } : f)));
    if (feed?.folder_id != null)
      setFolders((all) => all.map((f) => (f.id === feed.folder_id ? { ...f, unread_count: Math.max(0, f.unread_count + d) } : f)));
    if (feed && isRecentLocal(feed, publishedAt, Date.now())) setRecentUnread((n) => (n === null ? n : Math.max(0, n + d)));
  };

  const patchRow = (id: number, change: Partial<Row>) => {
    flags.current.set(id, { ...flags.current.get(id), ...change });
    pager.current.patch(id, change as Partial<ArticleListItem>);
    setSearch((s) => (s.rows ? { ...s, rows: s.rows.map((r) => (r.id === id ? { ...r, ...change } : r)) } : s));
    const c = cache.current.get(id);
    if (c) cache.current.set(id, { ...c, ...(change as Partial<ArticleDetail>) });
    setShown((s) => (s.state === 'ready' && s.id === id ? { ...s, detail: { ...s.detail, ...(change as Partial<ArticleDetail>) } } : s));
  };

  const setRead = async (row: { id: number; feed_id: number; read: boolean; published_at: number | null }, read: boolean) => {
    if (row.read === read) return;
    patchRow(row.id, { read });
    countRead(row.feed_id, read, row.published_at);
    try {
      await api.setRead(row.id, read);
      countEdits.current++;  // a read of the counts that overlapped the write goes again
    } catch (e) {
      patchRow(row.id, { read: !read });
      countRead(row.feed_id, !read, row.published_at);
      fail(e);
    }
  };

  const setStarred = async (row: { id: number; starred: boolean }, starred: boolean) => {
    patchRow(row.id, { starred });
    try {
      await api.setStarred(row.id, starred);
    } catch (e) {
      patchRow(row.id, { starred: !starred });
      fail(e);
    }
  };

  const inflight = useRef(new Map<number, Promise<ArticleDetail>>());
  const fetchDetail = (id: number): Promise<ArticleDetail> => {
    const hit = cache.current.get(id);
    if (hit) return Promise.resolve(hit);
    const pending = inflight.current.get(id);
    if (pending) return pending;
    const asked = Promise.all([api.getArticle(id), ebookOrigin.current]).then(([got, origin]) => {
      const d = { ...got, sanitized_html: retargetEbook(got.sanitized_html, origin) };
      if (cache.current.size > 64) cache.current.delete(cache.current.keys().next().value!);
      cache.current.set(id, d);
      return d;
    }).finally(() => inflight.current.delete(id));
    inflight.current.set(id, asked);
    return asked;
  };

  const runFulltext = async (id: number) => {
    setFulltext({ id, busy: true, error: null });
    try {
      const d = await api.fetchFulltext(id);
      cache.current.set(id, d);
      if (current.current === id) {
        setShown((s) => (s.state === 'ready' && s.id === id ? { ...s, detail: { ...d, read: s.detail.read, starred: s.detail.starred } } : s));
      }
      setFulltext((f) => (f?.id === id ? { id, busy: false, error: null } : f));
    } catch (e) {
      setFulltext((f) => (f?.id === id ? { id, busy: false, error: errorText(e) } : f));
    }
  };

  const open = (id: number) => {
    const all = search.rows ?? pager.current.rows;
    const index = all.findIndex((r) => r.id === id);
    const row = all[index] ?? null;
    current.current = id;
    if (id !== selectedId) readerBox.current?.scrollTo({ top: 0 });
    setSelectedId(id);
    setFulltext(null);
    const hit = cache.current.get(id);
    const withFlags = (d: ArticleDetail): ArticleDetail =>
      ({ ...d, ...(row ? { read: row.read, starred: row.starred } : {}), ...flags.current.get(id) });
    if (hit) setShown({ state: 'ready', id, detail: withFlags(hit) });
    else setShown({ state: 'loading', id, row });
    fetchDetail(id).then(
      (d) => {
        if (current.current !== id) return;
        if (!hit) setShown({ state: 'ready', id, detail: withFlags(d) });
        const feed = feedById.get(d.feed_id);
        if (feed?.parse_mode === 'fulltext' && d.link && !d.fulltext_fetched) void runFulltext(id);
      },
      (e) => current.current === id && setShown({ state: 'failed', id, row, error: errorText(e) }),
    );
    // After the article is on screen: it becomes read, and the next one is
    // read ahead so that j shows it at once.
    setTimeout(() => {
      if (row && !row.read && current.current === id) void setRead(row, true);
      for (const next of all.slice(index + 1, index + 4)) fetchDetail(next.id).catch(() => {});
    }, 0);
  };

  const openRef = useRef(open);
  openRef.current = open;

  // A view whose feed, folder or account has gone since it was kept gives way to all articles.
  useEffect(() => {
    if (feeds.length === 0) return;
    const gone = (view.kind === 'feed' && !feeds.some((f) => f.id === view.id))
      || (view.kind === 'folder' && !folders.some((d) => d.id === view.id));
    if (gone) selectView({ kind: 'all' });
  }, [feeds, folders]);
  useEffect(() => keepView(view, selectedId), [view, selectedId]);

  const selectView = (v: View) => {
    setView(v);
    setSearch((s) => ({ ...s, rows: null, error: null }));
    setSelectedId(null);
    current.current = null;
    setShown({ state: 'none' });
  };

  const runSearch = async (query: string, mode: 'text' | 'title') => {
    if (!query.trim()) {
      setSearch({ query, mode, rows: null, error: null, busy: false });
      return;
    }
    setSearch({ query, mode, rows: null, error: null, busy: true });
    const s = { ...scopeRef.current };
    try {
      const found: Row[] = mode === 'text' ? await api.searchArticles(query, s) : await api.searchTitles(query, s);
      setSearch((now) => (now.query === query && now.mode === mode ? { query, mode, rows: found, error: null, busy: false } : now));
      if (mode === 'text') void checkIndexLag();
    } catch (e) {
      setSearch((now) => (now.query === query ? { query, mode, rows: [], error: errorText(e), busy: false } : now));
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
    for (const id of ids) {
      flags.current.delete(id);
      const c = cache.current.get(id);
      if (c) cache.current.set(id, { ...c, read });
    }
    pager.current.patchSome(set, { read });
    setSearch((s) => (s.rows ? { ...s, rows: s.rows.map((r) => (set.has(r.id) ? { ...r, read } : r)) } : s));
    setShown((s) => (s.state === 'ready' && set.has(s.id) ? { ...s, detail: { ...s.detail, read } } : s));
  };

  const undoMarkRead = async (ids: number[]) => {
    setToast(null);
    showRead(ids, false);
    const failed: unknown[] = [];
    // A few at a time: one command per article, and the list is often long.
    for (let at = 0; at < ids.length; at += 8) {
      const done = await Promise.allSettled(ids.slice(at, at + 8).map((id) => api.setRead(id, false)));
      for (const d of done) if (d.status === 'rejected') failed.push(d.reason);
    }
    countEdits.current++;
    await loadFeeds();
    void pager.current.reload(inView.current);
    if (failed.length) say(`${failed.length} 篇未能恢复为未读：${errorText(failed[0])}`, true);
    else say(`已恢复 ${ids.length} 篇为未读`);
  };

  const markAllRead = async (scope: ArticleScope = scopeRef.current) => {
    try {
      const ids = await unreadIds(scope);
      // A feed's own mark is the same scope mark, under the feed's command.
      const onlyFeed = Object.keys(scope).length === 1 && scope.feed_id != null;
      const marked = onlyFeed ? await api.markFeedRead(scope.feed_id!) : await api.markScopeRead(scope);
      // Articles that came in between the gathering and the mark are read too,
      // and no undo knows them.
      const unknown = typeof marked === 'number' ? Math.max(0, marked - ids.length) : 0;
      showRead(ids, true);
      countEdits.current++;
      await loadFeeds();
      void pager.current.reload(inView.current);
      setToast(ids.length
        ? {
          text: `已将 ${ids.length + unknown} 篇标为已读${unknown ? `（其中 ${unknown} 篇新到文章不能撤销）` : ''}`,
          error: false, undo: () => undoMarkRead(ids),
        }
        : { text: '没有未读文章', error: false });
    } catch (e) {
      fail(e);
    }
  };

  const refreshAll = async () => {
    if (progress) return;
    const total = feeds.filter((f) => !f.muted && !isBookFeed(f) && f.account_id === null).length;
    setProgress({ done: 0, total });
    try {
      const sum = await api.refreshAll();
      say(`刷新完成：${sum.total} 个订阅源，新文章 ${sum.new_articles} 篇${sum.failed ? `，失败 ${sum.failed} 个` : ''}`);
    } catch (e) {
      fail(e);
    } finally {
      setProgress(null);
      await loadFeeds();
      void pager.current.reload();
      void checkIndexLag();
    }
  };

  const refreshFeed = async (feed: FeedWithCounts) => {
    say(`正在刷新 ${feed.title || feed.url}…`);
    try {
      const status = await api.refreshFeed(feed.id);
      noteRefresh(feed.id, null);
      const fetched = /^fetched:(\d+)$/.exec(status);
      const synced = /^account_synced:(\d+)$/.exec(status);
      say(fetched ? `新文章 ${fetched[1]} 篇` : synced ? `账户已同步，收到 ${synced[1]} 篇文章`
        : status === 'not_modified' ? '没有新内容' : status);
      await loadFeeds();
      void pager.current.reload();
      void checkIndexLag();
    } catch (e) {
      noteRefresh(feed.id, errorText(e));
      fail(e);
      await loadFeeds();
    }
  };

  const subscribe = async (url: string, folderId: number | null, accountId: number | null) => {
    if (accountId !== null) {
      // The account's sync brings the new feed in; "accounts-changed" reloads the tree.
      await subscribeAccount(accountId, url);
      setDialog(null);
      say('已在账户中订阅');
      return;
    }
    const feed = await api.addFeed(url, folderId);
    try {
      await api.refreshFeed(feed.id);
    } catch (e) {
      // Nothing readable at the address: the subscription is taken back and
      // the dialog keeps the address with the reason.
      await api.removeFeed(feed.id).catch(() => {});
      throw e;
    }
    // The new feed is open before the dialog goes, so a click made after it
    // has gone is never overridden by this selection.
    await loadFeeds();
    selectView({ kind: 'feed', id: feed.id });
    setDialog(null);
  };

  const act = (p: Promise<unknown>) => p.then(() => loadFeeds(), fail);

  const menuContext: MenuContext = {
    folders,
    act: (p) => void act(p),
    refreshFeed: (f) => void refreshFeed(f),
    markAllRead: (scope) => void markAllRead(scope),
    openDialog: setDialog,
  };

  const onMenu = (t: MenuTarget, x: number, y: number) => setMenu({
    x, y,
    entries: t.kind === 'folder' ? folderMenu(t.folder, menuContext)
      : isBookFeed(t.feed) ? bookMenu(t.feed, menuContext) : feedMenu(t.feed, menuContext),
  });

  // A book's chapter n is its n-th article oldest first; its address says so.
  const followChapter = async (feedId: number, chapter: number, place: string | null) => {
    const book = feedById.get(feedId);
    try {
      const [row] = await api.listArticles({ feed_id: feedId, sort_asc: true }, 1, chapter);
      const d = row && (await fetchDetail(row.id));
      if (!d || !book || d.link !== `${book.url}#c${chapter}`) return say('书中找不到链接指向的章节', true);
      setAnchor(place ? { id: d.id, name: place } : null);
      open(d.id);
    } catch (e) {
      fail(e);
    }
  };

  const reorder = async (feedId: number, beforeId: number) => {
    const order = visibleFeeds(feeds, folders, accounts).map((f) => f.id).filter((id) => id !== feedId);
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

  const step = async (delta: number) => {
    const all = search.rows ?? pager.current.rows;
    const i = all.findIndex((r) => r.id === selectedId);
    let to = i < 0 ? 0 : i + delta;
    if (to < 0) return;
    if (!search.rows && to >= all.length) {
      await pager.current.ensure(to);
      to = Math.min(to, pager.current.rows.length - 1);
    }
    const row = (search.rows ?? pager.current.rows)[to];
    if (row && row.id !== selectedId) open(row.id);
  };

  const stepFeed = (delta: number) => {
    const order = visibleFeeds(feeds, folders, accounts);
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
    const all = search.rows ?? pager.current.rows;
    const from = all.findIndex((r) => r.id === selectedId) + 1;
    for (let i = from; ; i++) {
      if (!search.rows && i >= pager.current.rows.length && !pager.current.done) await pager.current.ensure(i);
      const row = (search.rows ?? pager.current.rows)[i];
      if (!row) break;
      if (!row.read && row.id !== selectedId) return open(row.id);
    }
    const order = visibleFeeds(feeds, folders, accounts);
    const at = view.kind === 'feed' ? order.findIndex((f) => f.id === view.id) : -1;
    for (let k = 1; k <= order.length; k++) {
      const f = order[(at + k) % order.length];
      if (f.unread_count === 0 || (view.kind === 'feed' && f.id === view.id)) continue;
      selectView({ kind: 'feed', id: f.id });
      afterLoad.current = () => {
        const first = pager.current.rows.find((r) => !r.read);
        if (first) openRef.current(first.id);
      };
      return;
    }
    say('没有更多未读文章');
  };

  // Pages the article; Space at its end goes on to the next unread one.
  const page = (down: boolean, space: boolean) => {
    const el = readerBox.current;
    if (!el) return;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    if (down && space && (atEnd || shown.state === 'none')) return void nextUnread();
    el.scrollBy({ top: (down ? 1 : -1) * Math.max(40, el.clientHeight - 48) });
  };

  const currentRow = () => (search.rows ?? pager.current.rows).find((r) => r.id === selectedId) ?? null;

  const run = (a: Action) => {
    const row = currentRow();
    switch (a) {
      case 'next': return void step(1);
      case 'prev': return void step(-1);
      case 'nextFeed': return stepFeed(1);
      case 'prevFeed': return stepFeed(-1);
      case 'star': return row && void setStarred(row, !row.starred);
      case 'toggleRead': return row && void setRead(row, !row.read);
      case 'open': {
        // A book's chapter has no page elsewhere to open.
        if (shown.state === 'ready' && shown.detail.link && !shown.detail.link.startsWith('ebook://'))
          openUrl(shown.detail.link).catch(fail);
        return;
      }
      case 'refresh': {
        const f = view.kind === 'feed' ? feedById.get(view.id) : undefined;
        return void (f ? refreshFeed(f) : refreshAll());
      }
      case 'search': return searchBox.current?.focus();
      case 'markAllRead': return void markAllRead();
      case 'nextUnread': return void nextUnread();
      case 'spaceDown': return page(true, true);
      case 'pageDown': return page(true, false);
      case 'pageUp': return page(false, false);
      case 'subscribe': return setDialog({ kind: 'subscribe' });
      case 'undo': return void toast?.undo?.();
      case 'help': return setDialog({ kind: 'help' });
      case 'settings': return openSettings();
      case 'escape': {
        if (menu) setMenu(null);
        else if (dialog) setDialog(null);
        else if (document.activeElement === searchBox.current) listBox.current?.querySelector<HTMLElement>('[role="listbox"]')?.focus();
      }
    }
  };
  const runRef = useRef(run);
  runRef.current = run;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const a = actionFor(e);
      if (!a) return;
      // Open dialogs and the settings view keep their keys; with the focus
      // outside the settings (after a click on their text) Esc and "," still
      // lead back to the reader.
      if (settingsOpen.current && !document.querySelector('.dialog, .menu')) {
        if (a !== 'escape' && a !== 'settings') return;
        e.preventDefault();
        closeSettingsRef.current();
        return;
      }
      if (a !== 'escape' && (document.querySelector('.dialog, .menu') || settingsOpen.current)) return;
      e.preventDefault();
      runRef.current(a);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  const settingsOpen = useRef(settings);
  settingsOpen.current = settings;
  // The default list image may have changed there: the list's thumbnails follow.
  const closeSettings = () => {
    setSettings(false);
    setTheme(themeChoice());
    void loadFeeds();
    void pager.current.reload(inView.current);
  };
  const closeSettingsRef = useRef(closeSettings);
  closeSettingsRef.current = closeSettings;

  const title = (() => {
    switch (view.kind) {
      case 'all': return '全部文章';
      case 'unread': return '未读';
      case 'starred': return '星标';
      case 'recent': return '最近阅读';
      case 'feed': { const f = feedById.get(view.id); return f ? f.title || f.url : '订阅源'; }
      case 'folder': return folders.find((d) => d.id === view.id)?.name ?? '文件夹';
      case 'account': return accounts.find((a) => a.id === view.id)?.name ?? '账户';
      case 'tag': return view.tag;
    }
  })();

  const cycleTheme = () => {
    const next: ThemeChoice = theme === 'system' ? 'light' : theme === 'light' ? 'dark' : 'system';
    applyTheme(next);
    setTheme(next);
  };

  const pg = pager.current;
  // Fetched when the screen opens, else after the first frame (loadAllLazy):
  // its script and styles would otherwise be parsed before that frame.
  const Settings = useLazy(settingsScreen, settings);
  const latest = useRef({ selectView, onMenu, act, reorder });
  latest.current = { selectView, onMenu, act, reorder };
  const tree = useMemo(() => ({
    onSelect: (v: View) => latest.current.selectView(v),
    onMenu: (t: MenuTarget, x: number, y: number) => latest.current.onMenu(t, x, y),
    onMoveToFolder: (feedId: number, folderId: number | null) =>
      void latest.current.act(api.setFeedFolder(feedId, folderId)),
    onReorder: (feedId: number, before: number) => void latest.current.reorder(feedId, before),
  }), []);
  return (
    <main class="content">
      {settings ? (
        <div class="settings-host">
          {Settings ? (
            <Settings.SettingsView onClose={closeSettings} section={settingsAt} />
          ) : null}
        </div>
      ) : (
        <div class="panes" style={{ gridTemplateColumns: `${widths.sidebar}px ${widths.list}px minmax(0, 1fr)` }}>
          <aside class="sidebar">
            <Splitter label="调整侧栏宽度" width={widths.sidebar} min={PANE_LIMITS.sidebar[0]} max={PANE_LIMITS.sidebar[1]}
              onWidth={(px) => resize('sidebar', px)} onDone={() => keepPaneWidths(widthsNow.current)} />
            <div class="sidebar-head">
              <button type="button" class="primary" onClick={() => setDialog({ kind: 'subscribe' })}>＋ 添加订阅</button>
              <button type="button" aria-label="新建文件夹" title="新建文件夹" onClick={() => setDialog({ kind: 'newFolder' })}>
                <svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z M8 7.5v4 M6 9.5h4" /></svg>
              </button>
              <button type="button" aria-label="导入电子书" title="导入电子书" onClick={() => setDialog({ kind: 'importBook' })}>
                <svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M2 3h4.5a1.5 1.5 0 0 1 1.5 1.5V14a1.5 1.5 0 0 0-1.5-1.5H2z M14 3H9.5A1.5 1.5 0 0 0 8 4.5V14a1.5 1.5 0 0 1 1.5-1.5H14z" /></svg>
              </button>
              <button type="button" aria-label="刷新全部" title="刷新全部 (r)" disabled={progress !== null} onClick={() => void refreshAll()}>⟳</button>
            </div>
            {progress ? (
              <div class="refresh-progress" role="status" aria-label="刷新进度">
                <span>正在刷新 {progress.done}/{progress.total}</span>
                <progress max={Math.max(1, progress.total)} value={progress.done} />
              </div>
            ) : null}
            <Sidebar
              feeds={feeds}
              folders={folders}
              books={books}
              view={view}
              recentUnread={recentUnread}
              failures={failures}
              accounts={accounts}
              {...tree}
            />
            <TagList selected={view.kind === 'tag' ? view.tag : null} onSelect={(tag) => selectView({ kind: 'tag', tag })} />
            <div class="sidebar-foot">
              <button type="button" aria-label="设置" title="设置 (,)" onClick={() => openSettings()}>⚙</button>
              <button type="button" aria-label={`主题：${theme === 'system' ? '跟随系统' : theme === 'light' ? '浅色' : '深色'}`} title="切换主题" onClick={cycleTheme}>
                {theme === 'system' ? '◐' : theme === 'light' ? '☀' : '☾'}
              </button>
              <button type="button" aria-label="快捷键" title="快捷键 (?)" onClick={() => setDialog({ kind: 'help' })}>?</button>
              <DockerChip />
            </div>
          </aside>
          <section class="list-pane" ref={listBox} aria-label="文章列表">
            <Splitter label="调整文章列表宽度" width={widths.list} min={PANE_LIMITS.list[0]} max={PANE_LIMITS.list[1]}
              onWidth={(px) => resize('list', px)} onDone={() => keepPaneWidths(widthsNow.current)} />
            <div class="list-head">
              <div class="list-title">
                <h2>{title}</h2>
                <div class="list-tools">
                  <button type="button" title={listAsc ? '最早在前' : '最新在前'} aria-label={listAsc ? '最早在前' : '最新在前'} onClick={() => setSortAsc((s) => !s)}>{listAsc ? '↑' : '↓'}</button>
                  <button type="button" title="全部标为已读 (Shift+A)" aria-label="全部标为已读" onClick={() => void markAllRead()}>✓✓</button>
                  <button type="button" title="未读简报" aria-label="未读简报" onClick={() => setDigest(true)}>✦</button>
                </div>
              </div>
              <form
                class="search"
                role="search"
                onSubmit={(e) => {
                  e.preventDefault();
                  void runSearch(search.query, search.mode);
                }}
              >
                <input
                  ref={searchBox}
                  type="search"
                  aria-label="搜索"
                  placeholder={search.mode === 'text' ? '搜索全文 ( / )' : '搜索标题 ( / )'}
                  value={search.query}
                  onFocus={() => void checkIndexLag()}
                  onInput={(e) => {
                    const q = (e.target as HTMLInputElement).value;
                    if (!q) setSearch({ query: '', mode: search.mode, rows: null, error: null, busy: false });
                    else setSearch((s) => ({ ...s, query: q }));
                  }}
                  onKeyDown={(e) => {
                    if (e.key === 'Escape' && search.query) {
                      e.stopPropagation();
                      setSearch({ query: '', mode: search.mode, rows: null, error: null, busy: false });
                    }
                  }}
                />
                <select
                  aria-label="搜索范围"
                  value={search.mode}
                  onChange={(e) => {
                    const mode = (e.target as HTMLSelectElement).value as 'text' | 'title';
                    if (search.rows) void runSearch(search.query, mode);
                    else setSearch((s) => ({ ...s, mode }));
                  }}
                >
                  <option value="text">全文</option>
                  <option value="title">标题</option>
                </select>
              </form>
              {search.mode === 'text' && indexLag > 0 ? (
                <div class="search-note index-lag" role="status">
                  {`全文索引还有 ${indexLag} 篇新文章待收入，下次全文搜索会稍慢`}
                </div>
              ) : null}
              {search.rows ? (
                <div class="search-note" role="status">
                  {search.error ? <span class="error-text">{search.error}</span> : `找到 ${search.rows.length} 篇`}
                </div>
              ) : null}
            </div>
            <ArticleList
              rows={rows}
              more={search.rows ? false : !pg.done}
              loading={search.rows ? search.busy : listLoading}
              error={search.rows ? search.error : pg.error}
              selectedId={selectedId}
              empty={search.rows ? '没有找到文章' : feeds.every((f) => f.is_system) ? '还没有订阅源：点“添加订阅”开始' : '这里没有文章'}
              thumbOrigin={origins.thumb}
              proxyOrigin={origins.proxy}
              mediaProxy={(id) => feedById.get(id)?.media_proxy ?? false}
              onNeed={(i) => void pg.ensure(i)}
              onRange={(first, last) => (inView.current = { first, last })}
              onOpen={open}
              onStar={(r) => void setStarred(r, !r.starred)}
              onToggleRead={(r) => void setRead(r, !r.read)}
            />
          </section>
          <Reader
            box={readerBox}
            shown={shown}
            proxyOrigin={origins.proxy}
            fulltextBusy={fulltext?.id === selectedId && fulltext.busy}
            fulltextError={fulltext?.id === selectedId ? fulltext.error : null}
            onStar={() => shown.state === 'ready' && void setStarred(shown.detail, !shown.detail.starred)}
            onToggleRead={() => shown.state === 'ready' && void setRead(shown.detail, !shown.detail.read)}
            onFulltext={() => selectedId !== null && void runFulltext(selectedId)}
            onError={fail}
            onOpenSettings={() => openSettings(AI_ASSIGN_SECTION)}
            onChapterLink={(feedId, chapter, place) => void followChapter(feedId, chapter, place)}
            anchor={anchor?.id === selectedId ? anchor.name : null}
          />
        </div>
      )}
      {digest ? (
        <DigestDialog
          feed={view.kind === 'feed' && feedById.has(view.id) ? { id: view.id, title } : null}
          onClose={() => setDigest(false)}
          onOpenSettings={() => openSettings(AI_ASSIGN_SECTION)}
        />
      ) : null}
      {menu ? <Menu {...menu} onClose={() => setMenu(null)} /> : null}
      <ReaderDialogs
        dialog={dialog}
        folders={folders}
        accounts={accounts}
        desktop={desktop}
        onSubscribe={subscribe}
        onChanged={loadFeeds}
        onGone={(gone) => {
          if (view.kind === gone.kind && view.id === gone.id) selectView({ kind: 'all' });
        }}
        onImported={(r) => {
          void loadFeeds();
          selectView({ kind: 'feed', id: r.feed_id });
        }}
        onClose={() => setDialog(null)} />
      {toast ? (
        <div class={`toast${toast.error ? ' toast-error' : ''}`} role={toast.error ? 'alert' : 'status'}>
          {toast.text}
          {toast.undo ? <button type="button" class="toast-action" onClick={() => void toast.undo!()}>撤销</button> : null}
        </div>
      ) : null}
    </main>
  );
}
