// The subscriptions tree: smart views, folders with their feeds, the feeds
// outside folders, the bookshelf (book folders with their books, then the
// other books, each with its cover), then each remote account with its own
// folders and feeds. Pinned entries come first (the backend's order).
import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { FeedWithCounts, FolderWithCount } from '../api';
import type { AccountView } from '../accounts/api';
import type { BookListItem } from '../books/api';
import { groupByAccount, type AccountGroup } from '../accounts/logic';
import { failureTitle, type Failures } from './failures';

export type View =
  | { kind: 'all' | 'unread' | 'starred' | 'recent' }
  | { kind: 'feed'; id: number }
  | { kind: 'folder'; id: number }
  | { kind: 'account'; id: number }
  | { kind: 'tag'; tag: string };

export const sameView = (a: View, b: View) =>
  a.kind === b.kind && ('id' in a ? a.id : 0) === ('id' in b ? b.id : 0)
  && ('tag' in a ? a.tag : '') === ('tag' in b ? b.tag : '');

const SMART: { kind: 'all' | 'unread' | 'starred' | 'recent'; label: string; icon: string }[] = [
  { kind: 'all', label: '全部文章', icon: '☰' },
  { kind: 'unread', label: '未读', icon: '●' },
  { kind: 'starred', label: '星标', icon: '★' },
  { kind: 'recent', label: '最近阅读', icon: '◷' },
];

export const RECENT_NOTE = '本地订阅最近 24 小时内发布的未读文章';
// Shown beside that count, which is smaller than the view's own list: the
// tooltip alone left the difference unexplained.
export const RECENT_SCOPE = '24h';

export type MenuTarget = { kind: 'feed'; feed: FeedWithCounts } | { kind: 'folder'; folder: FolderWithCount };

interface Props {
  feeds: FeedWithCounts[];
  folders: FolderWithCount[];
  // The bookshelf's books as list_books gives them; without it, the book feeds.
  books?: BookListItem[];
  view: View;
  // The local feeds' unread articles of the last 24 hours.
  recentUnread: number | null;
  // Why feeds marked as failing failed, where a refresh said so.
  failures?: Failures;
  accounts?: AccountView[];
  onSelect(view: View): void;
  onMenu(target: MenuTarget, x: number, y: number): void;
  onMoveToFolder(feedId: number, folderId: number | null): void;
  onReorder(feedId: number, beforeFeedId: number): void;
}

interface Item {
  key: string;
  level: number;
  // None for a heading that only opens and closes (the bookshelf).
  view?: View;
  label: string;
  count: number;
  // What the count covers, where it is not simply the entry's unread articles.
  countNote?: string;
  // A short visible form of the note, beside the number.
  countScope?: string;
  icon?: string | null;
  glyph?: string;
  folder?: FolderWithCount;
  feed?: FeedWithCounts;
  group?: AccountGroup;
  // The key of the entry this one sits under.
  parent?: string;
  expanded?: boolean;
  cover?: boolean;
  author?: string;
}

export const isBookFeed = (f: { url: string }) => f.url.startsWith('ebook://');

// Feeds in the order the sidebar shows them: inside their folders first,
// folder by folder, then the ones outside folders, then each account's.
export function visibleFeeds(feeds: FeedWithCounts[], folders: FolderWithCount[], accounts: AccountView[] = []): FeedWithCounts[] {
  const g = groupByAccount(feeds, folders, accounts);
  const shown = g.feeds.filter((f) => !isBookFeed(f));
  const feedFolders = g.folders.filter((f) => f.kind === 'feed' || shown.some((s) => s.folder_id === f.id));
  const inFolders = feedFolders.flatMap((folder) => shown.filter((f) => f.folder_id === folder.id));
  const known = new Set(feedFolders.map((f) => f.id));
  return inFolders.concat(shown.filter((f) => f.folder_id === null || !known.has(f.folder_id)),
    g.accounts.flatMap((a) => a.folders.flatMap((d) => d.feeds).concat(a.feeds)));
}

// Renders again only when its data changes: the tree is long, and the
// callbacks it is given are stable.
export class Sidebar extends Component<Props> {
  shouldComponentUpdate(next: Props) {
    const p = this.props;
    return p.feeds !== next.feeds || p.folders !== next.folders || p.books !== next.books
      || p.recentUnread !== next.recentUnread
      || p.accounts !== next.accounts || p.failures !== next.failures
      || !sameView(p.view, next.view);
  }
  render(p: Props) {
    return <Tree {...p} />;
  }
}

function Tree(p: Props) {
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const [focusKey, setFocusKey] = useState<string>('all');
  const [dropKey, setDropKey] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const tree = useRef<HTMLUListElement>(null);

  const items = useMemo(() => {
    // Every unread article outside the bookshelf, as the feeds count them.
    const allUnread = p.feeds.reduce((n, f) => (isBookFeed(f) ? n : n + f.unread_count), 0);
    const out: Item[] = SMART.map((s) => ({
      key: s.kind,
      level: 1,
      view: { kind: s.kind },
      label: s.label,
      glyph: s.icon,
      count: s.kind === 'all' ? allUnread : s.kind === 'unread' ? (p.recentUnread ?? 0) : 0,
      countNote: s.kind === 'unread' ? RECENT_NOTE : undefined,
      countScope: s.kind === 'unread' ? RECENT_SCOPE : undefined,
    }));
    const g = groupByAccount(p.feeds, p.folders, p.accounts ?? []);
    const shown = g.feeds.filter((f) => !isBookFeed(f));
    const feedItem = (f: FeedWithCounts, level: number, parent?: string): Item => ({
      key: `feed-${f.id}`,
      level,
      view: { kind: 'feed', id: f.id },
      label: f.title || f.url,
      count: f.unread_count,
      icon: f.icon,
      feed: f,
      parent,
    });
    const folders = g.folders.filter((f) => f.kind === 'feed' || shown.some((s) => s.folder_id === f.id));
    for (const folder of folders) {
      const key = `folder-${folder.id}`;
      const expanded = !collapsed.has(key);
      out.push({
        key, level: 1, view: { kind: 'folder', id: folder.id },
        label: folder.name, count: folder.unread_count, folder, expanded, glyph: expanded ? '▾' : '▸',
      });
      if (expanded) for (const f of shown.filter((s) => s.folder_id === folder.id)) out.push(feedItem(f, 2, key));
    }
    const known = new Set(folders.map((f) => f.id));
    for (const f of shown.filter((s) => s.folder_id === null || !known.has(s.folder_id))) out.push(feedItem(f, 1));
    const books: (FeedWithCounts & { author?: string })[] = p.books ?? g.feeds.filter(isBookFeed);
    const shelves = g.folders.filter((f) => f.kind === 'book');
    if (books.length > 0 || shelves.length > 0) {
      const key = 'shelf';
      const expanded = !collapsed.has(key);
      out.push({
        key, level: 1, label: '书架', glyph: expanded ? '▾' : '▸', expanded,
        count: 0,
      });
      const bookItem = (f: FeedWithCounts & { author?: string }, level: number, parent: string): Item =>
        ({ ...feedItem(f, level, parent), cover: true, author: f.author || undefined });
      if (expanded) {
        for (const folder of shelves) {
          const fkey = `folder-${folder.id}`;
          const open = !collapsed.has(fkey);
          out.push({
            key: fkey, level: 2, view: { kind: 'folder', id: folder.id }, parent: key,
            label: folder.name, count: 0, folder, expanded: open, glyph: open ? '▾' : '▸',
          });
          if (open) for (const f of books.filter((b) => b.folder_id === folder.id)) out.push(bookItem(f, 3, fkey));
        }
        const onShelf = new Set(shelves.map((f) => f.id));
        for (const f of books.filter((b) => b.folder_id === null || !onShelf.has(b.folder_id))) out.push(bookItem(f, 2, key));
      }
    }
    for (const group of g.accounts) {
      const key = `account-${group.id}`;
      const expanded = !collapsed.has(key);
      out.push({
        key, level: 1, view: { kind: 'account', id: group.id },
        label: group.name, count: group.unread, group, expanded, glyph: expanded ? '▾' : '▸',
      });
      if (!expanded) continue;
      for (const { folder, feeds } of group.folders) {
        const fkey = `folder-${folder.id}`;
        const open = !collapsed.has(fkey);
        out.push({
          key: fkey, level: 2, view: { kind: 'folder', id: folder.id }, parent: key,
          label: folder.name, count: folder.unread_count, folder, expanded: open, glyph: open ? '▾' : '▸',
        });
        if (open) for (const f of feeds) out.push(feedItem(f, 3, fkey));
      }
      for (const f of group.feeds) out.push(feedItem(f, 2, key));
    }
    return out;
  }, [p.feeds, p.folders, p.books, p.recentUnread, p.accounts, collapsed]);

  // The selected entry takes the roving focus when it changes from outside (n/p).
  useEffect(() => {
    const selected = items.find((i) => i.view && sameView(i.view, p.view));
    if (selected) setFocusKey(selected.key);
  }, [p.view]);

  const focusItem = (key: string) => {
    setFocusKey(key);
    tree.current?.querySelector<HTMLElement>(`[data-key="${key}"]`)?.focus();
  };
  const toggle = (key: string) =>
    setCollapsed((c) => {
      const n = new Set(c);
      if (n.has(key)) n.delete(key);
      else n.add(key);
      return n;
    });

  const onKeyDown = (e: KeyboardEvent, item: Item, index: number) => {
    const move = (to: number) => {
      e.preventDefault();
      e.stopPropagation();
      const next = items[Math.max(0, Math.min(items.length - 1, to))];
      if (next) focusItem(next.key);
    };
    if (e.key === 'ArrowDown') move(index + 1);
    else if (e.key === 'ArrowUp') move(index - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(items.length - 1);
    else if (e.key === 'ArrowRight' && item.expanded === false) {
      e.preventDefault();
      toggle(item.key);
    } else if (e.key === 'ArrowLeft' && item.expanded) {
      e.preventDefault();
      toggle(item.key);
    } else if (e.key === 'ArrowLeft' && item.parent) {
      e.preventDefault();
      focusItem(item.parent);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      e.stopPropagation();
      if (item.view) p.onSelect(item.view);
      else toggle(item.key);
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
      if (item.feed) p.onMenu({ kind: 'feed', feed: item.feed }, r.left + 40, r.bottom);
      else if (item.folder) p.onMenu({ kind: 'folder', folder: item.folder }, r.left + 40, r.bottom);
    }
  };

  const onDrop = (e: DragEvent, item: Item | null) => {
    e.preventDefault();
    setDropKey(null);
    const feedId = Number(e.dataTransfer?.getData('application/x-tl-feed'));
    if (!feedId) return;
    if (item === null) p.onMoveToFolder(feedId, null);
    else if (item.folder) p.onMoveToFolder(feedId, item.folder.id);
    else if (item.feed && item.feed.id !== feedId) {
      const dragged = p.feeds.find((f) => f.id === feedId);
      // Dropped on a feed elsewhere: join its folder there, before it.
      if (dragged && dragged.folder_id !== item.feed.folder_id) p.onMoveToFolder(feedId, item.feed.folder_id);
      p.onReorder(feedId, item.feed.id);
    }
  };

  // An account's feeds and folders follow its server, not the hand.
  const local = (item: Item) => (item.folder ?? item.feed)?.account_id === null;
  const canDrop = (item: Item) => (item.folder !== undefined || item.feed !== undefined) && local(item);

  return (
    <nav class="sidebar-tree" aria-label="订阅源">
      <ul role="tree" aria-label="订阅源" ref={tree} class="tree">
        {items.map((item, index) => {
          const selected = item.view ? sameView(item.view, p.view) : false;
          return (
            <li
              key={item.key}
              data-key={item.key}
              role="treeitem"
              aria-level={item.level}
              aria-selected={selected}
              aria-expanded={item.expanded}
              tabIndex={item.key === focusKey ? 0 : -1}
              class={`tree-item level-${item.level}${selected ? ' selected' : ''}${
                dropKey === item.key ? ' drop' : ''}${item.feed?.muted ? ' muted' : ''}${
                index === SMART.length - 1 ? ' smart-last' : ''}`}
              draggable={item.feed !== undefined && !item.feed.is_system && local(item)}
              onDragStart={(e) => {
                if (!item.feed) return;
                e.dataTransfer?.setData('application/x-tl-feed', String(item.feed.id));
                if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
                setDragging(true);
              }}
              onDragEnd={() => {
                setDragging(false);
                setDropKey(null);
              }}
              onDragOver={(e) => {
                if (!canDrop(item) || !e.dataTransfer?.types.includes('application/x-tl-feed')) return;
                e.preventDefault();
                e.stopPropagation();
                setDropKey(item.key);
              }}
              onDragLeave={() => setDropKey((k) => (k === item.key ? null : k))}
              onDrop={(e) => {
                e.stopPropagation();
                onDrop(e, item);
              }}
              onClick={() => {
                setFocusKey(item.key);
                if (item.view) p.onSelect(item.view);
                else toggle(item.key);
              }}
              onKeyDown={(e) => onKeyDown(e, item, index)}
              onContextMenu={(e) => {
                if (!item.feed && !item.folder) return;
                e.preventDefault();
                if (item.feed) p.onMenu({ kind: 'feed', feed: item.feed }, e.clientX, e.clientY);
                else if (item.folder) p.onMenu({ kind: 'folder', folder: item.folder }, e.clientX, e.clientY);
              }}
            >
              {item.expanded !== undefined ? (
                <span
                  class="tree-twisty"
                  aria-hidden="true"
                  onClick={(e) => {
                    e.stopPropagation();
                    toggle(item.key);
                  }}
                >
                  {item.glyph}
                </span>
              ) : item.feed ? (
                item.icon ? <img class={item.cover ? 'tree-icon tree-cover' : 'tree-icon'} src={item.icon} alt={item.cover ? '封面' : ''}
                  style={item.cover ? { width: '18px', height: '24px' } : undefined} /> : <span class="tree-icon tree-icon-blank" aria-hidden="true">{(item.label[0] ?? '·').toUpperCase()}</span>
              ) : (
                <span class="tree-glyph" aria-hidden="true">{item.glyph}</span>
              )}
              <span class="tree-label">
                {item.label}
                {item.author ? <span class="tree-author">{item.author}</span> : null}
                {item.feed?.pinned || item.folder?.pinned ? <svg class="tree-pin" viewBox="0 0 16 16" aria-label="已置顶"><path d="M5 2h6l-1 4 3 3H3l3-3z M8 9v5" /></svg> : null}
                {item.feed?.muted ? <span class="sr-only">（已静音）</span> : null}
              </span>
              {/* Outside the label: an ellipsized long title would cut these off. */}
              {item.feed?.favorite && !item.cover ? <span class="tree-favorite" role="img" aria-label="收藏" title="收藏">★</span> : null}
              {/* The announcement feed is ours, not the user's: its failures (offline at first
                  start) are nothing they can mend, so they are not marked as theirs. */}
              {item.feed && item.feed.fail_count > 0 && !item.feed.is_system ? <span class="tree-fail" title={failureTitle(item.feed, p.failures)}>⚠</span> : null}
              {item.count > 0 ? (
                <span class="tree-count" title={item.countNote}
                  aria-label={item.countNote ? `${item.countNote}：${item.count} 篇` : `${item.count} 篇未读`}>{item.count}</span>
              ) : null}
              {item.count > 0 && item.countScope ? (
                <span class="tree-count-scope" title={item.countNote} aria-hidden="true">{item.countScope}</span>
              ) : null}
            </li>
          );
        })}
      </ul>
      <div
        class={`tree-root-drop${dropKey === 'root' ? ' drop' : ''}${dragging ? ' shown' : ''}`}
        onDragOver={(e) => {
          if (!e.dataTransfer?.types.includes('application/x-tl-feed')) return;
          e.preventDefault();
          setDropKey('root');
        }}
        onDragLeave={() => setDropKey(null)}
        onDrop={(e) => onDrop(e, null)}
      >
        拖到这里移出文件夹
      </div>
    </nav>
  );
}
