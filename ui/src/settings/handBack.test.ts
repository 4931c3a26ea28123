import { describe, expect, it } from 'vitest';
import { formatBytes, restoreHandBack, type HandBackHost, type KeyValueStore } from '../backup';

function memoryStore(values: Record<string, string>): KeyValueStore {
  const map = new Map(Object.entries(values));
  return {
    get length() { return map.size; },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
}

function host(confirm: () => Promise<unknown>) {
  const seen = { reloads: 0, unconfirmed: [] as string[], warnings: [] as string[] };
  const h: HandBackHost = {
    pending: async () => '{"tl-theme":"dark"}',
    confirm,
    store: memoryStore({ 'tl-theme': 'light', other: 'kept' }),
    reload: () => void seen.reloads++,
    warn: (t) => void seen.warnings.push(t),
    unconfirmed: (t) => void seen.unconfirmed.push(t),
  };
  return { h, seen };
}

describe('the restored preferences at start', () => {
  it('are applied, confirmed and followed by one reload', async () => {
    const { h, seen } = host(async () => null);
    expect(await restoreHandBack(h)).toBe(true);
    expect(h.store.getItem('tl-theme')).toBe('dark');
    expect(seen).toEqual({ reloads: 1, unconfirmed: [], warnings: [] });
  });
  it('let the page render when the confirmation fails, and say so', async () => {
    const { h, seen } = host(async () => { throw 'IO 错误: read-only file system'; });
    expect(await restoreHandBack(h)).toBe(false);
    expect(h.store.getItem('tl-theme')).toBe('dark');
    expect(h.store.getItem('other')).toBe('kept');
    expect(seen.reloads).toBe(0);
    expect(seen.unconfirmed).toEqual(['IO 错误: read-only file system']);
  });
});

describe('leftover sizes', () => {
  it.each([[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [3 * 1024 * 1024, '3.0 MB'], [5 * 1024 ** 4, '5.0 TB']])(
    '%d bytes read %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});
