// The page's calls through the web host's command socket, and the round-trip
// benchmark's hook: started with a plan, the page times its calls through its
// own code and hands back figures and server stages; those calls went over
// the socket, not as HTTP requests; a page of another port on the same host
// name, which the session cookie reaches too, cannot open the socket.
// Usage: node roundtrip_web.mjs <tessaloom>
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { databasePath, dataDir, launch, startProgram, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();

const data = dataDir();
await (await startProgram(program, data)).stop();
const rows = Array.from({ length: 8 }, (_, i) =>
  `(1, 'g${i}', 'http://127.0.0.1:9/a/${i}', '文章 ${i}', ${1700000000 + i}, '<p>正文</p>', '正文', '摘要', 0, ${1700000000 + i})`);
const filled = spawnSync('sqlite3', [databasePath(data)], {
  encoding: 'utf8',
  input: `INSERT INTO feeds (url, title, created_at) VALUES ('http://127.0.0.1:9/feed.xml', '源', 1700000000);
    INSERT INTO articles (feed_id, guid, link, title, published_at, content_html, content_text, summary,
      read, created_at) VALUES ${rows.join(',')};`,
});
check(filled.status === 0, `the store is filled (${filled.stderr})`);

process.env.TESSALOOM_BENCH_PLAN = JSON.stringify({ calls: 3, warmup: 1, limit: 5, scope: {} });
process.env.TESSALOOM_BENCH_TIMING = '1';
const app = await startProgram(program, data);
let out = '';
const reported = new Promise((resolve) => {
  app.child.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/^bench (.*)\n/m);
    if (m) resolve(JSON.parse(m[1]));
  });
});
const browser = await launch();
const page = await browser.newPage();
await page.goto(app.url);
const report = await Promise.race([reported, new Promise((r) => setTimeout(() => r(null), 60000))]);
check(report && !report.error, `the page ran the plan (${JSON.stringify(report?.error ?? report)})`);
if (report && !report.error) {
  check(report.host === 'web', `on the web host (${report.host})`);
  check(report.cheap.length === 3 && report.cheap.every((ms) => ms > 0), `three cheap calls timed (${report.cheap})`);
  check(report.list.length === 3 && report.list.every((s) => s.state > 0), 'three pages timed until their rows were in state');
  check(report.overHttp === 0, `the timed calls went over the socket (${report.overHttp} as HTTP requests)`);
  const listed = report.stages.filter((s) => s.command === 'list_articles');
  check(listed.length === 3 && listed.every((s) => s.statement >= 0 && s.queue >= 0 && s.reply >= 0),
    `each page's server stages came back (${JSON.stringify(listed[0])})`);
}

// The socket's port is in the page's policy; our page opens it, another
// page of 127.0.0.1 does not, though its handshake carries the cookie.
const opens = (p, port) => p.evaluate((port) => new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  ws.onopen = () => { ws.close(); resolve(true); };
  ws.onerror = () => resolve(false);
}), port);
const policy = await page.evaluate(async () => (await fetch('/')).headers.get('Content-Security-Policy'));
const port = Number(policy.match(/ws:\/\/127\.0\.0\.1:(\d+)/)?.[1]);
check(port > 0, `the policy lets the page reach the socket (${policy})`);
check(await opens(page, port), 'our page opens the socket');
const other = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<p>another page</p>');
});
await new Promise((r) => other.listen(0, '127.0.0.1', r));
const stranger = await browser.newPage();
await stranger.goto(`http://127.0.0.1:${other.address().port}/`);
check(!(await opens(stranger, port)), 'a page of another port cannot open it');
other.close();

await browser.close();
await app.stop();
finish();
