// The list's search: full text or titles within the chosen view, and how far
// the full-text index lags behind the stored articles.
import type { RefObject } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { api, errorText, type ArticleScope } from '../api';
import type { Row } from './ArticleList';
import { useIndexLag } from './useIndexLag';

export type SearchMode = 'text' | 'title';
export type SearchState = { query: string; mode: SearchMode; rows: Row[] | null; error: string | null; busy: boolean };

export function useSearch(scopeRef: RefObject<ArticleScope>) {
  const [search, setSearch] = useState<SearchState>({ query: '', mode: 'text', rows: null, error: null, busy: false });
  const box = useRef<HTMLInputElement>(null);
  const { lag: indexLag, check: checkIndexLag, searched: indexSearched } = useIndexLag();

  const run = async (query: string, mode: SearchMode) => {
    if (!query.trim()) {
      setSearch({ query, mode, rows: null, error: null, busy: false });
      return;
    }
    setSearch({ query, mode, rows: null, error: null, busy: true });
    const s = { ...scopeRef.current };
    try {
      const found: Row[] = mode === 'text' ? await api.searchArticles(query, s) : await api.searchTitles(query, s);
      setSearch((now) => (now.query === query && now.mode === mode ? { query, mode, rows: found, error: null, busy: false } : now));
      if (mode === 'text') indexSearched();
    } catch (e) {
      setSearch((now) => (now.query === query ? { query, mode, rows: [], error: errorText(e), busy: false } : now));
    }
  };

  const clear = () => setSearch((s) => ({ query: '', mode: s.mode, rows: null, error: null, busy: false }));
  const type = (query: string) => (query ? setSearch((s) => ({ ...s, query })) : clear());
  // Another view drops the results but keeps what was typed.
  const dropResults = () => setSearch((s) => ({ ...s, rows: null, error: null }));
  const patchRows = (change: (r: Row) => Row) =>
    setSearch((s) => (s.rows ? { ...s, rows: s.rows.map(change) } : s));

  return { search, box, indexLag, checkIndexLag, run, clear, type, dropResults, patchRows, setMode: (mode: SearchMode) => setSearch((s) => ({ ...s, mode })) };
}

export type SearchBox = ReturnType<typeof useSearch>;
