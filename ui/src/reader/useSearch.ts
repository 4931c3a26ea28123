// The list's search: full text or titles within the chosen view, and how far
// the full-text index lags behind the stored articles.
import type { RefObject } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { api, errorText, type ArticleScope } from '../api';
import type { Row } from './ArticleList';
import { useIndexLag } from './useIndexLag';

export type SearchMode = 'text' | 'title';
// `more`: the results are the first page of hits, and there are more.
export type SearchState = { query: string; mode: SearchMode; rows: Row[] | null; more: boolean; error: string | null; busy: boolean };

// The line above the results: a full page says that it is not the whole count.
export function resultsNote(rows: Row[], more: boolean): string {
  return more ? `找到超过 ${rows.length} 篇，只列出前 ${rows.length} 篇；请加关键词缩小范围` : `找到 ${rows.length} 篇`;
}

export function useSearch(scopeRef: RefObject<ArticleScope>) {
  const [search, setSearch] = useState<SearchState>({ query: '', mode: 'text', rows: null, more: false, error: null, busy: false });
  const box = useRef<HTMLInputElement>(null);
  const { lag: indexLag, check: checkIndexLag, searched: indexSearched } = useIndexLag();

  const run = async (query: string, mode: SearchMode) => {
    if (!query.trim()) {
      setSearch({ query, mode, rows: null, more: false, error: null, busy: false });
      return;
    }
    setSearch({ query, mode, rows: null, more: false, error: null, busy: true });
    const s = { ...scopeRef.current };
    try {
      const found = mode === 'text' ? await api.searchArticles(query, s) : await api.searchTitles(query, s);
      setSearch((now) => (now.query === query && now.mode === mode
        ? { query, mode, rows: found.rows, more: found.more, error: null, busy: false } : now));
      if (mode === 'text') indexSearched();
    } catch (e) {
      setSearch((now) => (now.query === query ? { query, mode, rows: [], more: false, error: errorText(e), busy: false } : now));
    }
  };

  const clear = () => setSearch((s) => ({ query: '', mode: s.mode, rows: null, more: false, error: null, busy: false }));
  const type = (query: string) => (query ? setSearch((s) => ({ ...s, query })) : clear());
  // Another view drops the results but keeps what was typed.
  const dropResults = () => setSearch((s) => ({ ...s, rows: null, more: false, error: null }));
  const patchRows = (change: (r: Row) => Row) =>
    setSearch((s) => (s.rows ? { ...s, rows: s.rows.map(change) } : s));

  return { search, box, indexLag, checkIndexLag, run, clear, type, dropResults, patchRows, setMode: (mode: SearchMode) => setSearch((s) => ({ ...s, mode })) };
}

export type SearchBox = ReturnType<typeof useSearch>;
