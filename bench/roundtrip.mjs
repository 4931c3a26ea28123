// A command's round trip as the page sees it on the web host: headless
// Chromium calls a cheap command (count_scope_unread) and a 200-row
// list_articles through the page's own fetch, from the call to the parsed
// JSON, on a profile with 1,000 articles. Prints p50 and p95 per build.
//
// Usage: node bench/roundtrip.mjs [--program PATH] [--calls N]
//        [--also NAME=PATH ...]
// --also adds other builds (say, before a change) to the same run; the builds
// take turns, call batch by call batch.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { databasePath, dataDir, launch, startProgram } from '../ui/e2e/reader_support.mjs';

const root = new URL('..', import.meta.url).pathname;

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const builds = [['tessaloom', option('--program', join(root, 'build/release/tessaloom'))]];
argv.forEach((a, i) => {
  if (a === '--also' && argv[i + 1]?.includes('=')) builds.push(argv[i + 1].split(/=(.*)/s).slice(0, 2));
});
const calls = Number(option('--calls', '200'));

// One profile per build, filled through the program's own schema.
async function prepare(program) {
  const data = dataDir();
  const first = await startProgram(program, data);
  await first.stop();
  const rows = [];
  for (let i = 1; i <= 1000; i++) {
    const body = `第 ${i} 篇的正文，带着一段足够长的摘要文字。`.repeat(8);
    rows.push(`(1, 'g${i}', 'http://127.0.0.1:9/a/${i}', '文章 ${i} 的标题', ${1700000000 + i},
      '<p>${body}</p>', '${body}', '${body.slice(0, 120)}', ${i % 3 === 0 ? 1 : 0}, ${1700000000 + i})`);
  }
  const filled = spawnSync('sqlite3', [databasePath(data)], {
    encoding: 'utf8',
    input: `INSERT INTO feeds (url, title, created_at) VALUES ('http://127.0.0.1:9/feed.xml', '测试源', 1700000000);
      INSERT INTO articles (feed_id, guid, link, title, published_at, content_html, content_text, summary,
        read, created_at) VALUES ${rows.join(',\n')};`,
  });
  if (filled.status !== 0) throw new Error(`filling the store failed: ${filled.stderr}`);
  const app = await startProgram(program, data);
  return app;
}

// A browser each: cookies are kept per host, not per port.
const runs = [];
for (const [name, program] of builds) {
  const app = await prepare(program);
  const browser = await launch();
  const page = await browser.newPage();
  await page.goto(app.url);
  await page.waitForLoadState('load');
  // TL_BLANK=1: calls from an empty page of the same origin, without the
  // interface's own work on the page's thread.
  if (process.env.TL_BLANK) await page.goto(new URL('/blank', app.url).href);
  runs.push({ name, app, browser, page, samples: { count: [], list: [] } });
}

// Times `n` calls of one command in the page, each awaited before the next.
const timeCalls = (page, cmd, args, n) =>
  page.evaluate(async ([c, a, k]) => {
    const out = [];
    const body = JSON.stringify(a);
    for (let i = 0; i < k; i++) {
      const t0 = performance.now();
      const r = await fetch(`/__cmd/${c}`, { method: 'POST', body });
      const j = await r.json();
      if (!('ok' in j)) throw new Error(JSON.stringify(j));
      out.push(performance.now() - t0);
    }
    return out;
  }, [cmd, args, n]);

const batch = 20;
for (let done = 0; done < calls; done += batch) {
  for (const run of runs) {
    run.samples.count.push(...await timeCalls(run.page, 'count_scope_unread', { scope: {} }, batch));
    run.samples.list.push(...await timeCalls(run.page, 'list_articles', { scope: {}, limit: 200, offset: 0 }, batch / 4));
  }
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
console.log('build            command               calls   p50 ms   p95 ms');
for (const run of runs) {
  for (const [label, xs] of [['count_scope_unread', run.samples.count], ['list_articles 200', run.samples.list]]) {
    console.log(`${run.name.padEnd(16)} ${label.padEnd(20)} ${String(xs.length).padStart(6)} ` +
      `${pct(xs, 50).toFixed(2).padStart(8)} ${pct(xs, 95).toFixed(2).padStart(8)}`);
  }
}
for (const run of runs) {
  await run.browser.close();
  await run.app.stop();
}
