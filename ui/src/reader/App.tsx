// The reader's layout: the three panes (or the settings screen), the dialogs
// over them, and the view they show. Each job behind them is a hook of its own.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { DigestDialog } from '../ai/Digest';
import { openUrl } from '../ipc';
import { useAccounts } from '../accounts/useAccounts';
import { lazy, useLazy } from '../lazy';
import { AI_ASSIGN_SECTION } from '../settings/sections';
import { ArticleList, type Row } from './ArticleList';
import type { DialogState } from './dialogState';
import { DockerChip } from './DockerChip';
import { Menu } from './menus/Menu';
import { Reader } from './Reader';
import { ReaderDialogs } from './ReaderDialogs';
import { keepView, PANE_LIMITS } from './remember';
import { Sidebar, visibleFeeds, type MenuTarget, type View } from './Sidebar';
import { Splitter } from './Splitter';
import { MarkAllReadIcon } from './icons';
import { TagList } from './TagList';
import { useArticleDetail } from './useArticleDetail';
import { useArticleList } from './useArticleList';
import { useChapterLinks } from './useChapterLinks';
import { useContextMenu } from './useContextMenu';
import { useFeedTree } from './useFeedTree';
import { useHost } from './useHost';
import { usePaneWidths } from './usePaneWidths';
import { useReaderKeys } from './useReaderKeys';
import { useReaderMoves } from './useReaderMoves';
import { useReadState } from './useReadState';
import { useRefresh } from './useRefresh';
import { resultsNote, useSearch } from './useSearch';
import { useSettingsScreen } from './useSettingsScreen';
import { useSubscribe } from './useSubscribe';
import { useTheme } from './useTheme';
import { useToast } from './useToast';

const settingsScreen = lazy(() => import('../settings'));

export function App() {
  const toast = useToast();
  const tree = useFeedTree(toast.fail);
  // The latest article opener, for what runs after a list has loaded.
  const openLatest = useRef<(id: number) => void>(() => {});
  const list = useArticleList(tree.feeds, openLatest);
  const { view, pager: pg } = list;
  const search = useSearch(list.scopeRef);
  const listBox = useRef<HTMLDivElement>(null);
  const readerBox = useRef<HTMLDivElement>(null);
  const rows: Row[] = search.search.rows ?? pg.rows;
  const detail = useArticleDetail({
    box: readerBox, rows: () => search.search.rows ?? pg.rows, feedById: tree.feedById,
    onShown: (row) => void read.setRead(row, true),
  });
  openLatest.current = detail.open;
  const read = useReadState({ tree, list, search, detail, toast, scopeRef: list.scopeRef });
  // A sync brings feeds and articles: the tree and the list follow it.
  const accounts = useAccounts(() => {
    void tree.loadFeeds();
    list.reload();
  });
  const host = useHost();
  const panes = usePaneWidths();
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [digest, setDigest] = useState(false);

  const selectView = (v: View) => {
    list.setView(v);
    search.dropResults();
    detail.close();
  };
  const themes = useTheme();
  // The default list image may have changed there: the list's thumbnails follow.
  const settings = useSettingsScreen({
    onClosed: () => {
      themes.reread();
      void tree.loadFeeds();
      list.reload();
    },
  });
  const openSettings = (section: string | null = null) => settings.show(section);
  const refresh = useRefresh({ tree, list, toast, indexChanged: () => void search.checkIndexLag() });
  const subscribe = useSubscribe({
    tree, toast, showFeed: (id) => selectView({ kind: 'feed', id }), closeDialog: () => setDialog(null),
  });
  const menus = useContextMenu({
    tree, reloadList: () => list.reload(), fail: toast.fail, refreshFeed: (f) => void refresh.refreshFeed(f),
    markAllRead: (scope) => void read.markAllRead(scope), openDialog: setDialog,
  });
  const chapters = useChapterLinks({ feedById: tree.feedById, fetchDetail: detail.fetchDetail, open: detail.open, toast });
  const moves = useReaderMoves({
    tree, accounts, list, searchRows: search.search.rows, selectedId: detail.selectedId,
    open: (id) => openLatest.current(id), selectView, say: (text) => toast.say(text),
  });

  useEffect(() => void tree.loadFeeds(), []);
  // A view whose feed, folder or account has gone since it was kept gives way to all articles.
  useEffect(() => {
    if (tree.feeds.length === 0) return;
    const gone = (view.kind === 'feed' && !tree.feeds.some((f) => f.id === view.id))
      || (view.kind === 'folder' && !tree.folders.some((d) => d.id === view.id));
    if (gone) selectView({ kind: 'all' });
  }, [tree.feeds, tree.folders]);
  useEffect(() => keepView(view, detail.selectedId), [view, detail.selectedId]);

  const currentRow = () => rows.find((r) => r.id === detail.selectedId) ?? null;
  const shown = detail.shown;
  const keys = useReaderKeys({
    box: readerBox,
    articleShown: shown.state !== 'none',
    settingsOpen: settings.isOpen,
    commands: {
      next: () => void moves.step(1),
      prev: () => void moves.step(-1),
      nextFeed: () => moves.stepFeed(1),
      prevFeed: () => moves.stepFeed(-1),
      nextUnread: () => void moves.nextUnread(),
      readOn: () => void (async () => {
        if (!(shown.state === 'ready' && await chapters.turnPage(shown.detail))) await moves.nextUnread();
      })(),
      star: () => {
        const row = currentRow();
        if (row) void read.setStarred(row, !row.starred);
      },
      toggleRead: () => {
        const row = currentRow();
        if (row) void read.setRead(row, !row.read);
      },
      open: () => {
        // A book's chapter has no page elsewhere to open.
        if (shown.state === 'ready' && shown.detail.link && !shown.detail.link.startsWith('ebook://'))
          openUrl(shown.detail.link).catch(toast.fail);
      },
      refresh: () => {
        const f = view.kind === 'feed' ? tree.feedById.get(view.id) : undefined;
        void (f ? refresh.refreshFeed(f) : refresh.refreshAll());
      },
      search: () => search.box.current?.focus(),
      markAllRead: () => void read.markShownRead(),
      subscribe: () => setDialog({ kind: 'subscribe' }),
      undo: () => void toast.toast?.undo?.(),
      help: () => setDialog({ kind: 'help' }),
      settings: () => openSettings(),
      escape: () => {
        if (menus.menu) menus.close();
        else if (dialog) setDialog(null);
        else if (digest) setDigest(false);
        else if (document.activeElement === search.box.current) listBox.current?.querySelector<HTMLElement>('[role="listbox"]')?.focus();
      },
      closeSettings: settings.close,
    },
  });

  const title = (() => {
    switch (view.kind) {
      case 'all': return '全部文章';
      case 'unread': return '未读';
      case 'starred': return '星标';
      case 'recent': return '最近阅读';
      case 'feed': { const f = tree.feedById.get(view.id); return f ? f.title || f.url : '订阅源'; }
      case 'folder': return tree.folders.find((d) => d.id === view.id)?.name ?? '文件夹';
      case 'account': return accounts.find((a) => a.id === view.id)?.name ?? '账户';
      case 'tag': return view.tag;
    }
  })();

  // Fetched when the screen opens, else after the first frame (loadAllLazy):
  // its script and styles would otherwise be parsed before that frame.
  const Settings = useLazy(settingsScreen, settings.open);
  const reorder = (feedId: number, before: number) =>
    tree.reorder(feedId, before, visibleFeeds(tree.feeds, tree.folders, accounts));
  const latest = useRef({ selectView, showMenu: menus.show, act: menus.act, reorder });
  latest.current = { selectView, showMenu: menus.show, act: menus.act, reorder };
  const treeProps = useMemo(() => ({
    onSelect: (v: View) => latest.current.selectView(v),
    onMenu: (t: MenuTarget, x: number, y: number) => latest.current.showMenu(t, x, y),
    onMoveToFolder: (feedId: number, folderId: number | null) =>
      void latest.current.act(api.setFeedFolder(feedId, folderId)),
    onReorder: (feedId: number, before: number) => void latest.current.reorder(feedId, before),
  }), []);
  const { widths } = panes;
  const { progress } = refresh;
  const { theme } = themes;
  const selectedId = detail.selectedId;
  const fulltext = detail.fulltext;
  return (
    <main class="content">
      {settings.open ? (
        <div class="settings-host">
          {Settings ? (
            <Settings.SettingsView onClose={settings.close} section={settings.section} />
          ) : null}
        </div>
      ) : (
        <div class="panes" style={{ gridTemplateColumns: `${widths.sidebar}px ${widths.list}px minmax(0, 1fr)` }}>
          <aside class="sidebar">
            <Splitter label="调整侧栏宽度" width={widths.sidebar} min={PANE_LIMITS.sidebar[0]} max={PANE_LIMITS.sidebar[1]}
              onWidth={(px) => panes.resize('sidebar', px)} onDone={panes.keep} />
            <div class="sidebar-head">
              <button type="button" class="primary" onClick={() => setDialog({ kind: 'subscribe' })}>＋ 添加订阅</button>
              <button type="button" aria-label="新建文件夹" title="新建文件夹" onClick={() => setDialog({ kind: 'newFolder' })}>
                <svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z M8 7.5v4 M6 9.5h4" /></svg>
              </button>
              <button type="button" aria-label="导入电子书" title="导入电子书" onClick={() => setDialog({ kind: 'importBook' })}>
                <svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M2 3h4.5a1.5 1.5 0 0 1 1.5 1.5V14a1.5 1.5 0 0 0-1.5-1.5H2z M14 3H9.5A1.5 1.5 0 0 0 8 4.5V14a1.5 1.5 0 0 1 1.5-1.5H14z" /></svg>
              </button>
              <button type="button" aria-label="刷新全部" title="刷新全部 (r)" disabled={progress !== null} onClick={() => void refresh.refreshAll()}>⟳</button>
            </div>
            {progress ? (
              <div class="refresh-progress" role="status" aria-label="刷新进度">
                <span>正在刷新 {progress.done}/{progress.total}</span>
                <progress max={Math.max(1, progress.total)} value={progress.done} />
              </div>
            ) : null}
            <Sidebar
              feeds={tree.feeds}
              folders={tree.folders}
              books={tree.books}
              view={view}
              recentUnread={tree.recentUnread}
              failures={tree.failures}
              accounts={accounts}
              {...treeProps}
            />
            <TagList selected={view.kind === 'tag' ? view.tag : null} onSelect={(tag) => selectView({ kind: 'tag', tag })} />
            <div class="sidebar-foot">
              <button type="button" aria-label="设置" title="设置 (,)" onClick={() => openSettings()}>⚙</button>
              <button type="button" aria-label={`主题：${theme === 'system' ? '跟随系统' : theme === 'light' ? '浅色' : '深色'}`} title="切换主题" onClick={themes.cycle}>
                {theme === 'system' ? '◐' : theme === 'light' ? '☀' : '☾'}
              </button>
              <button type="button" aria-label="快捷键" title="快捷键 (?)" onClick={() => setDialog({ kind: 'help' })}>?</button>
              <DockerChip />
            </div>
          </aside>
          <section class="list-pane" ref={listBox} aria-label="文章列表">
            <Splitter label="调整文章列表宽度" width={widths.list} min={PANE_LIMITS.list[0]} max={PANE_LIMITS.list[1]}
              onWidth={(px) => panes.resize('list', px)} onDone={panes.keep} />
            <div class="list-head">
              <div class="list-title">
                <h2>{title}</h2>
                <div class="list-tools">
                  <button type="button" title={list.listAsc ? '最早在前' : '最新在前'} aria-label={list.listAsc ? '最早在前' : '最新在前'} onClick={list.toggleSort}>{list.listAsc ? '↑' : '↓'}</button>
                  <button type="button" title={search.search.rows ? '将搜索结果标为已读 (Shift+A)' : '全部标为已读 (Shift+A)'} aria-label="全部标为已读" onClick={() => void read.markShownRead()}><MarkAllReadIcon /></button>
                  <button type="button" title="未读简报" aria-label="未读简报" onClick={() => setDigest(true)}>✦</button>
                </div>
              </div>
              <form
                class="search"
                role="search"
                onSubmit={(e) => {
                  e.preventDefault();
                  void search.run(search.search.query, search.search.mode);
                }}
              >
                <input
                  ref={search.box}
                  type="search"
                  aria-label="搜索"
                  placeholder={search.search.mode === 'text' ? '搜索全文 ( / )' : '搜索标题 ( / )'}
                  value={search.search.query}
                  onFocus={() => void search.checkIndexLag()}
                  onInput={(e) => search.type((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Escape' && search.search.query) {
                      e.stopPropagation();
                      search.clear();
                    }
                  }}
                />
                <select
                  aria-label="搜索范围"
                  value={search.search.mode}
                  onChange={(e) => {
                    const mode = (e.target as HTMLSelectElement).value as 'text' | 'title';
                    if (search.search.rows) void search.run(search.search.query, mode);
                    else search.setMode(mode);
                  }}
                >
                  <option value="text">全文</option>
                  <option value="title">标题</option>
                </select>
              </form>
              {search.search.mode === 'text' && search.indexLag > 0 ? (
                <div class="search-note index-lag" role="status">
                  {`全文索引还有 ${search.indexLag} 篇新文章待收入`}
                </div>
              ) : null}
              {search.search.rows ? (
                <div class="search-note" role="status">
                  {search.search.error ? <span class="error-text">{search.search.error}</span> : resultsNote(search.search.rows, search.search.more)}
                </div>
              ) : null}
            </div>
            <ArticleList
              rows={rows}
              more={search.search.rows ? false : !pg.done}
              loading={search.search.rows ? search.search.busy : list.loading}
              error={search.search.rows ? search.search.error : pg.error}
              selectedId={selectedId}
              empty={search.search.rows ? '没有找到文章' : tree.feeds.every((f) => f.is_system) ? '还没有订阅源：点“添加订阅”开始' : '这里没有文章'}
              thumbOrigin={host.origins.thumb}
              proxyOrigin={host.origins.proxy}
              mediaProxy={(id) => tree.feedById.get(id)?.media_proxy ?? false}
              onNeed={(i) => void pg.ensure(i)}
              onRange={(first, last) => (list.inView.current = { first, last })}
              onOpen={detail.open}
              onStar={(r) => void read.setStarred(r, !r.starred)}
              onToggleRead={(r) => void read.setRead(r, !r.read)}
            />
          </section>
          <Reader
            box={readerBox}
            shown={shown}
            proxyOrigin={host.origins.proxy}
            fulltextBusy={fulltext?.id === selectedId && fulltext.busy}
            fulltextError={fulltext?.id === selectedId ? fulltext.error : null}
            onStar={() => shown.state === 'ready' && void read.setStarred(shown.detail, !shown.detail.starred)}
            onToggleRead={() => shown.state === 'ready' && void read.setRead(shown.detail, !shown.detail.read)}
            onFulltext={() => selectedId !== null && void detail.runFulltext(selectedId)}
            onError={toast.fail}
            onOpenSettings={() => openSettings(AI_ASSIGN_SECTION)}
            onChapterLink={(feedId, chapter, place) => void chapters.follow(feedId, chapter, place)}
            anchor={chapters.anchorIn(selectedId)}
            pdfPages={keys.pdf}
          />
        </div>
      )}
      {digest ? (
        <DigestDialog
          feed={view.kind === 'feed' && tree.feedById.has(view.id) ? { id: view.id, title } : null}
          onClose={() => setDigest(false)}
          onOpenSettings={() => openSettings(AI_ASSIGN_SECTION)}
        />
      ) : null}
      {menus.menu ? <Menu {...menus.menu} onClose={menus.close} /> : null}
      <ReaderDialogs
        dialog={dialog}
        folders={tree.folders}
        accounts={accounts}
        desktop={host.desktop}
        onSubscribe={subscribe}
        onChanged={tree.loadFeeds}
        onGone={(gone) => {
          if (view.kind === gone.kind && view.id === gone.id) selectView({ kind: 'all' });
        }}
        onImported={(r) => {
          void tree.loadFeeds();
          selectView({ kind: 'feed', id: r.feed_id });
        }}
        onClose={() => setDialog(null)} />
      {toast.toast ? (
        <div class={`toast${toast.toast.error ? ' toast-error' : ''}`} role={toast.toast.error ? 'alert' : 'status'}>
          {toast.toast.text}
          {toast.toast.undo ? <button type="button" class="toast-action" onClick={() => void toast.toast!.undo!()}>撤销</button> : null}
        </div>
      ) : null}
    </main>
  );
}
