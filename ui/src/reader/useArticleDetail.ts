// The reading pane's article: which one is open, its detail fetched once and
// kept, read ahead for the next few, and its full text fetched on demand.
import type { RefObject } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { api, errorText, type ArticleDetail, type FeedWithCounts } from '../api';
import { schemeOrigin } from '../ipc';
import type { Row } from './ArticleList';
import type { Shown } from './Reader';
import { retargetEbook, STORED_EBOOK_ORIGIN } from './urls';

// Details kept for going back and forth.
const CACHED = 64;
// Articles after the open one fetched ahead.
const AHEAD = 3;

type Flags = { read?: boolean; starred?: boolean };

export function useArticleDetail({ box, rows, feedById, onShown }: {
  // The scrolling pane, put back to the top for another article.
  box: RefObject<HTMLDivElement>;
  // The list as drawn now: results of a search, else the view's rows.
  rows(): Row[];
  feedById: Map<number, FeedWithCounts>;
  // The article is on screen: it becomes read.
  onShown(row: Row): void;
}) {
  const [shown, setShown] = useState<Shown>({ state: 'none' });
  const selectedId = shown.state === 'none' ? null : shown.id;
  const [fulltext, setFulltext] = useState<{ id: number; busy: boolean; error: string | null } | null>(null);
  const cache = useRef(new Map<number, ArticleDetail>());
  const inflight = useRef(new Map<number, Promise<ArticleDetail>>());
  // The latest read and star flags set here, for a detail that arrives later.
  const flags = useRef(new Map<number, Flags>());
  const current = useRef<number | null>(null);
  // Chapter markup names a book's files under the stored origin; this host's
  // own is needed before a chapter is shown.
  const ebookOrigin = useRef<Promise<string>>(null as unknown as Promise<string>);
  ebookOrigin.current ??= schemeOrigin('ebook').catch(() => STORED_EBOOK_ORIGIN);

  const fetchDetail = (id: number): Promise<ArticleDetail> => {
    const hit = cache.current.get(id);
    if (hit) return Promise.resolve(hit);
    const pending = inflight.current.get(id);
    if (pending) return pending;
    const asked = Promise.all([api.getArticle(id), ebookOrigin.current]).then(([got, origin]) => {
      const d = { ...got, sanitized_html: retargetEbook(got.sanitized_html, origin) };
      if (cache.current.size > CACHED) cache.current.delete(cache.current.keys().next().value!);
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
    const all = rows();
    const index = all.findIndex((r) => r.id === id);
    const row = all[index] ?? null;
    current.current = id;
    if (id !== selectedId) box.current?.scrollTo({ top: 0 });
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
      if (row && !row.read && current.current === id) onShown(row);
      for (const next of all.slice(index + 1, index + 1 + AHEAD)) fetchDetail(next.id).catch(() => {});
    }, 0);
  };

  // Nothing open, as for another view.
  const close = () => {
    current.current = null;
    setShown({ state: 'none' });
  };

  // A flag changed here: the kept detail and the shown one follow.
  const patch = (id: number, change: Flags) => {
    flags.current.set(id, { ...flags.current.get(id), ...change });
    const c = cache.current.get(id);
    if (c) cache.current.set(id, { ...c, ...change });
    setShown((s) => (s.state === 'ready' && s.id === id ? { ...s, detail: { ...s.detail, ...change } } : s));
  };

  // The backend's read state of many: flags set here for them give way.
  const patchRead = (ids: Set<number>, read: boolean) => {
    for (const id of ids) {
      flags.current.delete(id);
      const c = cache.current.get(id);
      if (c) cache.current.set(id, { ...c, read });
    }
    setShown((s) => (s.state === 'ready' && ids.has(s.id) ? { ...s, detail: { ...s.detail, read } } : s));
  };

  return { selectedId, shown, fulltext, fetchDetail, runFulltext, open, close, patch, patchRead };
}

export type ArticleDetailState = ReturnType<typeof useArticleDetail>;
