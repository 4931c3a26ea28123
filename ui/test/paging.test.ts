import { describe, expect, it } from 'vitest';
import { Pager } from '../src/reader/paging';

const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ id: n - i }));

// A backend list of `all` rows that answers pages on demand, recording each ask.
function backend(all: { id: number }[]) {
  const asked: [number, number][] = [];
  const waiting: (() => void)[] = [];
  let hold = false;
  return {
    asked,
    all,
    hold(on: boolean) {
      hold = on;
      if (!on) waiting.splice(0).forEach((w) => w());
    },
    fetch: async (limit: number, offset: number) => {
      asked.push([limit, offset]);
      if (hold) await new Promise<void>((r) => waiting.push(r));
      return all.slice(offset, offset + limit);
    },
  };
}

describe('Pager', () => {
  it('loads pages in order until the asked row exists, and stops at a short page', async () => {
    const b = backend(rows(25));
    const p = new Pager(b.fetch, 10);
    await p.ensure(12);
    expect(b.asked).toEqual([[10, 0], [10, 10]]);
    expect(p.rows.length).toBe(20);
    expect(p.done).toBe(false);
    await p.ensure(100);
    expect(p.rows.length).toBe(25);
    expect(p.done).toBe(true);
    await p.ensure(200);
    expect(b.asked.length).toBe(3);
  });

  it('asks for each page once when the view asks again while it is in flight', async () => {
    const b = backend(rows(30));
    const p = new Pager(b.fetch, 10);
    b.hold(true);
    const first = p.ensure(5);
    const second = p.ensure(8);
    b.hold(false);
    await Promise.all([first, second]);
    expect(b.asked).toEqual([[10, 0]]);
  });

  it('drops a page of the old scope that arrives after a reset', async () => {
    const old = backend(rows(10));
    const p = new Pager(old.fetch, 10);
    old.hold(true);
    const late = p.ensure(0);
    const fresh = backend([{ id: 99 }]);
    p.reset(fresh.fetch);
    await p.ensure(0);
    old.hold(false);
    await late;
    expect(p.rows.map((r) => r.id)).toEqual([99]);
  });

  it('does not show a row twice when new rows pushed it onto the next page', async () => {
    const b = backend(rows(20));
    const p = new Pager(b.fetch, 10);
    await p.ensure(0);
    b.all.unshift({ id: 100 }, { id: 101 });
    await p.ensure(10);
    const ids = p.rows.map((r) => r.id);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('reloads as many rows as were loaded, and keeps the backend error text', async () => {
    const b = backend(rows(50));
    const p = new Pager(b.fetch, 10);
    await p.ensure(15);
    await p.reload();
    expect(b.asked.at(-1)).toEqual([20, 0]);
    expect(p.rows.length).toBe(20);

    const failing = new Pager(() => Promise.reject('数据库错误: disk I/O error'), 10);
    await failing.ensure(0);
    expect(failing.error).toBe('数据库错误: disk I/O error');
  });

  it('reloads a long list around the view: the first page and the rows in view', async () => {
    const b = backend(rows(80).map((r) => ({ ...r, read: false })));
    const p = new Pager(b.fetch, 10);
    await p.ensure(45);
    b.asked.length = 0;
    // Read elsewhere: one row in view, one loaded below it.
    b.all[33] = { ...b.all[33], read: true };
    b.all[45] = { ...b.all[45], read: true };
    await p.reload({ first: 30, last: 40 });
    expect(b.asked).toEqual([[10, 0], [10, 30]]);
    expect(p.rows.length).toBe(50);
    expect(p.rows[33].read).toBe(true);
    expect(p.rows[45].read).toBe(false);

    // Three new rows on top move the view down by three.
    b.all.unshift({ id: 1001, read: false }, { id: 1002, read: false }, { id: 1003, read: false });
    b.asked.length = 0;
    await p.reload({ first: 30, last: 40 });
    expect(b.asked).toEqual([[10, 0], [10, 33]]);
    const ids = p.rows.map((r) => r.id);
    expect(ids.slice(0, 3)).toEqual([1001, 1002, 1003]);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids).toEqual(b.all.slice(0, ids.length).map((r) => r.id));

    // A first page that shares nothing with what is loaded starts over.
    b.all.splice(0, b.all.length, ...rows(12).map((r) => ({ id: r.id + 5000, read: false })));
    await p.reload({ first: 30, last: 40 });
    expect(p.rows.map((r) => r.id)).toEqual(b.all.slice(0, 10).map((r) => r.id));
  });

  it('patches the named rows in one pass and tells once, and not at all when none is loaded', async () => {
    let told = 0;
    const p = new Pager(backend(rows(5).map((r) => ({ ...r, read: false }))).fetch, 10, () => told++);
    await p.ensure(0);
    told = 0;
    p.patchSome(new Set([2, 4, 99]), { read: true });
    expect(p.rows.map((r) => [r.id, r.read])).toEqual([[5, false], [4, true], [3, false], [2, true], [1, false]]);
    expect(told).toBe(1);
    p.patchSome(new Set([99]), { read: true });
    expect(told).toBe(1);
  });
});
