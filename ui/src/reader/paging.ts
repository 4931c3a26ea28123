// The loaded part of a long article list: pages are fetched in order as the
// view asks for rows further down, and a new scope abandons whatever the old
// one still had in flight.
export type Fetch<T> = (limit: number, offset: number) => Promise<T[]>;

export class Pager<T extends { id: number }> {
  rows: T[] = [];
  done = false;
  error: string | null = null;
  private fetch: Fetch<T>;
  private inflight: Promise<void> | null = null;
  private generation = 0;

  constructor(fetch: Fetch<T>, readonly pageSize: number, private changed: () => void = () => {}) {
    this.fetch = fetch;
  }

  reset(fetch: Fetch<T>): void {
    this.fetch = fetch;
    this.rows = [];
    this.done = false;
    this.error = null;
    this.inflight = null;
    this.generation++;
    this.changed();
  }

  // Loads pages until row `index` exists or the list has ended.
  async ensure(index: number): Promise<void> {
    while (!this.done && this.error === null && this.rows.length <= index) {
      if (!this.inflight) this.inflight = this.loadPage();
      const mine = this.inflight;
      await mine;
      if (this.inflight === mine) this.inflight = null;
    }
  }

  private async loadPage(): Promise<void> {
    const generation = this.generation;
    const offset = this.rows.length;
    let page: T[];
    try {
      page = await this.fetch(this.pageSize, offset);
    } catch (e) {
      if (generation !== this.generation) return;
      this.error = typeof e === 'string' ? e : String(e);
      this.changed();
      return;
    }
    if (generation !== this.generation) return;
    // Rows that moved up a page while we read (new articles above) are not shown twice.
    const seen = new Set(this.rows.map((r) => r.id));
    this.rows = this.rows.concat(page.filter((r) => !seen.has(r.id)));
    if (page.length < this.pageSize) this.done = true;
    this.changed();
  }

  // Reads again as many rows as are loaded (at least one page), keeping the
  // place in the list: for counts and rows that changed underneath. Given the
  // rows in view [first, last), a long list reads only the first page (where
  // new rows arrive) and those rows; the rest stays as it was loaded.
  async reload(view?: { first: number; last: number }): Promise<void> {
    const generation = ++this.generation;
    const want = Math.max(this.pageSize, Math.ceil(this.rows.length / this.pageSize) * this.pageSize);
    try {
      if (view && want > 2 * this.pageSize) {
        await this.reloadAround(view, generation);
      } else {
        const rows = await this.fetch(want, 0);
        if (generation !== this.generation) return;
        this.rows = rows;
        this.done = rows.length < want;
      }
      if (generation !== this.generation) return;
      this.error = null;
    } catch (e) {
      if (generation !== this.generation) return;
      this.error = typeof e === 'string' ? e : String(e);
    }
    this.inflight = null;
    this.changed();
  }

  private async reloadAround(view: { first: number; last: number }, generation: number): Promise<void> {
    const head = await this.fetch(this.pageSize, 0);
    if (generation !== this.generation) return;
    const at = new Map(this.rows.map((r, i) => [r.id, i]));
    const anchor = head.findIndex((r) => at.has(r.id));
    if (anchor < 0 || head.length < this.pageSize) {
      // Nothing loaded is left in the first page, or the list is that short now.
      this.rows = head;
      this.done = head.length < this.pageSize;
      return;
    }
    // Rows that arrived above (or went from above) move the view by as many.
    const shift = anchor - at.get(head[anchor].id)!;
    const from = Math.max(0, view.first + shift);
    const fresh = await this.fetch(Math.max(1, view.last - view.first), from);
    if (generation !== this.generation) return;
    const merged = head.concat(this.rows.slice(Math.max(0, this.pageSize - shift)));
    const byId = new Map(fresh.map((r) => [r.id, r]));
    const rows = merged.map((r) => byId.get(r.id) ?? r);
    const present = new Set(rows.map((r) => r.id));
    fresh.forEach((r, j) => {
      if (!present.has(r.id)) rows.splice(Math.min(from + j, rows.length), 0, r);
    });
    const seen = new Set<number>();
    this.rows = rows.filter((r) => {
      if (seen.has(r.id)) return false;
      seen.add(r.id);
      return true;
    });
  }

  patch(id: number, change: Partial<T>): void {
    const i = this.rows.findIndex((r) => r.id === id);
    if (i < 0) return;
    this.rows = this.rows.slice();
    this.rows[i] = { ...this.rows[i], ...change };
    this.changed();
  }

  // One pass for many rows: a bulk mark touches thousands.
  patchSome(ids: ReadonlySet<number>, change: Partial<T>): void {
    if (!this.rows.some((r) => ids.has(r.id))) return;
    this.rows = this.rows.map((r) => (ids.has(r.id) ? { ...r, ...change } : r));
    this.changed();
  }

  patchAll(change: Partial<T>): void {
    this.rows = this.rows.map((r) => ({ ...r, ...change }));
    this.changed();
  }
}
