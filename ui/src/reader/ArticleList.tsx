// The article list: a listbox that renders only the rows in sight, so a
// list of many thousand rows scrolls as lightly as a short one.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ArticleListItem, ArticleSearchHit } from '../api';
import { fullDate, relativeDate } from './format';
import { thumbFallback, thumbUrl } from './urls';

export const ROW_HEIGHT = 88;
const OVERSCAN = 6;

export type Row = (ArticleListItem | ArticleSearchHit) & { snippet?: string; summary?: string };

interface Props {
  rows: Row[];
  more: boolean;
  loading: boolean;
  error: string | null;
  selectedId: number | null;
  empty: string;
  thumbOrigin: string | null;
  proxyOrigin: string | null;
  mediaProxy(feedId: number): boolean;
  onNeed(index: number): void;
  // The rows drawn now, [first, last), for reloads that read only those.
  onRange?(first: number, last: number): void;
  onOpen(id: number): void;
  onStar(row: Row): void;
  onToggleRead(row: Row): void;
}

// A search snippet's own highlight markup, and nothing else, becomes marks.
function Snippet({ text }: { text: string }) {
  const parts = text.split(/(<mark>|<\/mark>)/);
  let on = false;
  const out = [];
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (part === '<mark>') on = true;
    else if (part === '</mark>') on = false;
    else if (part) out.push(on ? <mark key={i}>{part}</mark> : part);
  }
  return <span class="row-snippet">{out}</span>;
}

// A picture that loads neither as a thumbnail nor by its fallback leaves the
// row without one, rather than with the broken-image glyph.
function Thumb({ row, p }: { row: Row; p: Props }) {
  const [src, setSrc] = useState<string | null>(null);
  const image = row.image_url;
  useEffect(() => {
    setSrc(image && p.thumbOrigin ? thumbUrl(image, p.thumbOrigin) : null);
  }, [image, p.thumbOrigin]);
  if (!image || !src) return null;
  return (
    <img
      class="row-thumb"
      src={src}
      alt=""
      loading="lazy"
      onError={() => {
        const fallback = thumbFallback(image, p.mediaProxy(row.feed_id), p.proxyOrigin ?? '');
        setSrc(fallback !== src ? fallback : null);
      }}
    />
  );
}

export function ArticleList(p: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(800);

  useLayoutEffect(() => {
    const el = box.current!;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    setHeight(el.clientHeight);
    return () => observer.disconnect();
  }, []);

  const total = p.rows.length + (p.more ? 1 : 0);
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);

  useEffect(() => p.onRange?.(first, last), [first, last]);

  // Rows near the end ask for the next page before they are reached.
  useEffect(() => {
    if (p.more && last + OVERSCAN * 4 >= p.rows.length) p.onNeed(last + OVERSCAN * 4);
  }, [last, p.rows.length, p.more]);

  // The selected row stays in sight when keys move the selection.
  useEffect(() => {
    if (p.selectedId === null) return;
    const i = p.rows.findIndex((r) => r.id === p.selectedId);
    const el = box.current;
    if (i < 0 || !el) return;
    const top = i * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  }, [p.selectedId]);

  // Scroll events come once per frame, before it is drawn: rendering here
  // puts the rows in place in the same frame.
  const onScroll = () => {
    if (box.current) setScrollTop(box.current.scrollTop);
  };

  const visible = [];
  for (let i = first; i < last; i++) {
    const row = p.rows[i];
    if (!row) {
      visible.push(
        <div key="more" class="row row-more" style={{ transform: `translateY(${i * ROW_HEIGHT}px)` }}>
          {p.error ? <span class="error-text">{p.error}</span> : '正在加载…'}
        </div>,
      );
      continue;
    }
    const selected = row.id === p.selectedId;
    visible.push(
      <div
        key={row.id}
        id={`article-row-${row.id}`}
        role="option"
        aria-selected={selected}
        aria-posinset={i + 1}
        aria-setsize={p.more ? -1 : p.rows.length}
        data-id={row.id}
        class={`row${selected ? ' selected' : ''}${row.read ? ' read' : ' unread'}`}
        style={{ transform: `translateY(${i * ROW_HEIGHT}px)` }}
        onClick={() => p.onOpen(row.id)}
      >
        <div class="row-main">
          <div class="row-title">
            {'pinned' in row && row.pinned ? <span class="row-pin">置顶 </span> : null}
            {row.title || '（无标题）'}
          </div>
          <div class="row-meta">
            <span class="row-feed">{row.feed_title}</span>
            <span class="row-date" title={fullDate(row.published_at)}>{relativeDate(row.published_at)}</span>
          </div>
          {row.snippet !== undefined ? <Snippet text={row.snippet} /> : <span class="row-snippet">{row.summary}</span>}
        </div>
        <Thumb row={row} p={p} />
        <div class="row-actions">
          <button
            type="button"
            tabIndex={-1}
            class={`row-star${row.starred ? ' on' : ''}`}
            aria-label={row.starred ? '取消星标' : '加星标'}
            aria-pressed={row.starred}
            onClick={(e) => {
              e.stopPropagation();
              p.onStar(row);
            }}
          >
            {row.starred ? '★' : '☆'}
          </button>
          <button
            type="button"
            tabIndex={-1}
            class="row-dot"
            aria-label={row.read ? '标为未读' : '标为已读'}
            aria-pressed={!row.read}
            onClick={(e) => {
              e.stopPropagation();
              p.onToggleRead(row);
            }}
          />
        </div>
      </div>,
    );
  }

  return (
    <div
      ref={box}
      class="list-scroll"
      role="listbox"
      aria-label="文章"
      tabIndex={0}
      aria-activedescendant={p.selectedId !== null && p.rows.some((r) => r.id === p.selectedId)
        ? `article-row-${p.selectedId}` : undefined}
      onScroll={onScroll}
    >
      {total === 0 && !p.loading ? (
        <div class="list-empty">{p.error ? <span class="error-text">{p.error}</span> : p.empty}</div>
      ) : null}
      <div class="list-space" style={{ height: `${total * ROW_HEIGHT}px` }}>{visible}</div>
    </div>
  );
}
