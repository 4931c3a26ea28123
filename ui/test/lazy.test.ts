import { describe, expect, it } from 'vitest';
import { lazy, loadAllLazy } from '../src/lazy';

// A loader that fails with the given reasons in turn, then gives { n }.
function loader(failures: unknown[]) {
  let calls = 0;
  return {
    load: async () => {
      const failure = failures[calls++];
      if (failure !== undefined) throw failure;
      return { n: calls };
    },
    calls: () => calls,
  };
}

describe('lazy', () => {
  it('loads once however often it is asked, and holds the module after', async () => {
    const l = loader([]);
    const handle = lazy(l.load);
    expect(handle.now()).toBeUndefined();
    const [a, b] = await Promise.all([handle.load(), handle.load()]);
    expect(a).toBe(b);
    expect(handle.now()).toBe(a);
    await handle.load();
    expect(l.calls()).toBe(1);
  });

  it('asks again after a failed load', async () => {
    const l = loader(['chunk missing']);
    const handle = lazy(l.load);
    await expect(handle.load()).rejects.toBe('chunk missing');
    expect(handle.now()).toBeUndefined();
    expect(await handle.load()).toEqual({ n: 2 });
  });

  it('loadAllLazy fetches every chunk not loaded yet, and a failed one is asked again later', async () => {
    const first = loader([]);
    const second = loader(['offline']);
    const a = lazy(first.load);
    const b = lazy(second.load);
    loadAllLazy();
    expect([first.calls(), second.calls()]).toEqual([1, 1]);
    expect(await a.load()).toEqual({ n: 1 });
    expect(first.calls()).toBe(1);
    await Promise.resolve();
    expect(await b.load()).toEqual({ n: 2 });
  });
});
