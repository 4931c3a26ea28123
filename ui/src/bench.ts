// The round-trip benchmark's page side, loaded only when the program was
// started with a plan (bench/roundtrip.mjs): it times commands through the
// page's own transport, and a page of the article list until its rows are in
// the Pager's state, then hands the figures back to the program.
import { api, type ArticleListItem, type ArticleScope } from './api';
import { invoke } from './ipc';
import { Pager } from './reader/paging';

export interface BenchPlan {
  calls: number;
  warmup?: number;
  limit: number;
  scope?: ArticleScope;
}

// One timed page: from the call to the rows in state, and (where the host
// keeps Resource Timing entries for it) when the request went out, the first
// byte came back and the last byte arrived, all from the call's start.
interface PageSample {
  state: number;
  request?: number;
  firstByte?: number;
  lastByte?: number;
}

export interface BenchReport {
  host: string;
  // Timed calls that went as HTTP requests (none once the command socket is open).
  overHttp: number;
  cheap: number[];
  list: PageSample[];
  parse: number[];
  stages: unknown;
}

const now = () => performance.now();

// Loads the first page of `scope` into a fresh Pager, resolving once the
// Pager has said its rows changed.
async function loadPage(scope: ArticleScope, limit: number): Promise<number> {
  let filled = 0;
  const pager = new Pager<ArticleListItem>(
    (l, o) => api.listArticles(scope, l, o),
    limit,
    () => (filled = now()),
  );
  const t0 = now();
  await pager.ensure(0);
  if (pager.rows.length === 0) throw new Error('the list came back empty');
  return filled - t0;
}

function lastEntry(path: string): PerformanceResourceTiming | undefined {
  const all = performance.getEntriesByType('resource') as PerformanceResourceTiming[];
  for (let i = all.length - 1; i >= 0; i--) if (all[i].name.endsWith(path)) return all[i];
  return undefined;
}

export async function runBench(plan: BenchPlan): Promise<BenchReport> {
  const scope = plan.scope ?? {};
  const host = await invoke<string>('shell:host');
  for (let i = 0; i < (plan.warmup ?? 10); i++) {
    await api.countScopeUnread(scope);
    await loadPage(scope, plan.limit);
  }
  await invoke('shell:bench_stages');
  performance.setResourceTimingBufferSize(100000);
  performance.clearResourceTimings();

  const report: BenchReport = { host, overHttp: 0, cheap: [], list: [], parse: [], stages: [] };
  for (let i = 0; i < plan.calls; i++) {
    let t0 = now();
    await api.countScopeUnread(scope);
    report.cheap.push(now() - t0);

    t0 = now();
    const state = await loadPage(scope, plan.limit);
    const sample: PageSample = { state };
    const entry = lastEntry('/__cmd/list_articles');
    if (entry && entry.startTime >= t0) {
      sample.request = entry.requestStart - t0;
      sample.firstByte = entry.responseStart - t0;
      sample.lastByte = entry.responseEnd - t0;
    }
    report.list.push(sample);
  }
  report.stages = await invoke('shell:bench_stages');
  report.overHttp = performance
    .getEntriesByType('resource')
    .filter((e) => /\/__cmd\/(count_scope_unread|list_articles)$/.test(e.name)).length;

  // The decoding alone, on the same reply text.
  const text = JSON.stringify({ ok: await api.listArticles(scope, plan.limit, 0) });
  for (let i = 0; i < plan.calls; i++) {
    const t0 = now();
    JSON.parse(text);
    report.parse.push(now() - t0);
  }
  return report;
}

// Runs `plan` and hands the figures (or what stopped them) to the program.
export async function runPlan(plan: BenchPlan): Promise<void> {
  let report: BenchReport | { error: string };
  try {
    report = await runBench(plan);
  } catch (e) {
    report = { error: String(e) };
  }
  await invoke('shell:bench_report', report as unknown as Record<string, unknown>);
}
