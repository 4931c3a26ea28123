import { describe, expect, it } from 'vitest';
import { localStorageJson, restoreHandBack, type KeyValueStore } from '../src/backup';

function memoryStore(entries: Record<string, string>): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  return {
    data,
    get length() { return data.size; },
    key: (i) => [...data.keys()][i] ?? null,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

describe('local storage hand-back', () => {
  it('exports only the interface keys', () => {
    const store = memoryStore({ 'tl-theme': 'dark', 'tl-ai-lang': 'en', other: 'x' });
    expect(JSON.parse(localStorageJson(store))).toEqual({ 'tl-theme': 'dark', 'tl-ai-lang': 'en' });
  });

  it('applies an object of strings, confirms and reloads; refuses anything else', async () => {
    const rows: [string | null, boolean, Record<string, string>, string[]][] = [
      [null, false, { 'tl-theme': 'dark', other: 'x' }, []],
      ['{"tl-theme":"light","foreign":"y"}', true, { 'tl-theme': 'light', other: 'x' }, ['confirm', 'reload']],
      ['{}', true, { other: 'x' }, ['confirm', 'reload']],
      ['{"tl-theme":1}', false, { 'tl-theme': 'dark', other: 'x' }, ['warn Invalid interface preferences']],
      ['[]', false, { 'tl-theme': 'dark', other: 'x' }, ['warn Invalid interface preferences']],
      ['not json', false, { 'tl-theme': 'dark', other: 'x' }, ['warn Invalid interface preferences']],
    ];
    for (const [text, reloaded, after, calls] of rows) {
      const store = memoryStore({ 'tl-theme': 'dark', other: 'x' });
      const seen: string[] = [];
      const result = await restoreHandBack({
        pending: async () => text,
        confirm: async () => seen.push('confirm'),
        store,
        reload: () => void seen.push('reload'),
        warn: (t) => void seen.push(`warn ${t}`),
      });
      expect(result).toBe(reloaded);
      expect(Object.fromEntries(store.data)).toEqual(after);
      expect(seen).toEqual(calls);
    }
  });
});
