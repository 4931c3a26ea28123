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
  // place in the list: for counts and rows that changed underneath.
  async reload(): Promise<void> {
    const generation = ++this.generation;
    const want = Math.max(this.pageSize, Math.ceil(this.rows.length / this.pageSize) * this.pageSize);
    try {
      const rows = await this.fetch(want, 0);
      if (generation !== this.generation) return;
      this.rows = rows;
      this.done = rows.length < want;
      this.error = null;
    } catch (e) {
      if (generation !== this.generation) return;
      this.error = typeof e === 'string' ? e : String(e);
    }
    this.inflight = null;
    this.changed();
  }

  patch(id: number, change: Partial<T>): void {
    const i = this.rows.findIndex((r) => r.id === id);
    if (i < 0) return;
    this.rows = this.rows.slice();
    this.rows[i] = { ...this.rows[i], ...change };
    this.changed();
  }

  patchAll(change: Partial<T>): void {
    this.rows = this.rows.map((r) => ({ ...r, ...change }));
    this.changed();
  }
}
