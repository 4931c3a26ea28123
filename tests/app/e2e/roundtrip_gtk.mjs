// The round-trip benchmark's hook on the desktop host under Xvfb: started
// with a plan, the page times its calls through the script-message bridge and
// hands back figures and each call's server stages, main-loop hop included.
// Usage: node roundtrip_gtk.mjs <tessaloom>
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { start, startDesktop, tally } from '../../support/desktop.mjs';

const [program] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = mkdtempSync(join(tmpdir(), 'tl-data-'));
process.on('exit', () => rmSync(data, { recursive: true, force: true }));
const { env } = await startDesktop({ XDG_DATA_HOME: data });

// The schema first, through the web host, then a few articles.
{
  const schema = start(program, ['--host', 'web'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((r) => schema.stdout.once('data', r));
  schema.kill();
  await new Promise((r) => schema.on('exit', r));
  const rows = Array.from({ length: 6 }, (_, i) =>
    `(1, 'g${i}', '文章 ${i}', ${1700000000 + i}, '<p>正文</p>', '正文', '摘要', ${1700000000 + i})`);
  const filled = spawnSync('sqlite3', [join(data, 'com.velthorn.app', 'velthorn.db')], {
    encoding: 'utf8',
    input: `INSERT INTO feeds (url, title, created_at) VALUES ('http://127.0.0.1:9/feed.xml', '源', 1700000000);
      INSERT INTO articles (feed_id, guid, title, published_at, content_html, content_text, summary, created_at)
      VALUES ${rows.join(',')};`,
  });
  check(filled.status === 0, `the store is filled (${filled.stderr})`);
}

const app = start(program, [], {
  env: { ...env, TESSALOOM_BENCH_PLAN: JSON.stringify({ calls: 3, warmup: 1, limit: 4, scope: {} }),
    TESSALOOM_BENCH_TIMING: '1' },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let log = '';
app.stderr.on('data', (d) => (log += d));
let out = '';
const report = await new Promise((resolve) => {
  app.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/^bench (.*)\n/m);
    if (m) resolve(JSON.parse(m[1]));
  });
  app.on('exit', () => resolve(null));
  setTimeout(() => resolve(null), 60000);
});
check(report && !report.error, `the page ran the plan (${JSON.stringify(report?.error ?? report)})`);
if (report && !report.error) {
  check(report.host === 'gtk', `on the desktop host (${report.host})`);
  check(report.cheap.length === 3 && report.list.length === 3, 'three calls of each kind timed');
  check(report.list.every((s) => s.state >= 0), 'each page timed until its rows were in state');
  const listed = report.stages.filter((s) => s.command === 'list_articles');
  check(listed.some((s) => 'statement' in s) && listed.some((s) => s.main >= 0 && s.write >= 0),
    `the calls' stages came back, with the main-loop hop and the write (${JSON.stringify(listed)})`);
}
app.kill();
await new Promise((r) => (app.exitCode === null ? app.on('exit', r) : r()));
if (results.failures) console.error(log);
results.finish();
