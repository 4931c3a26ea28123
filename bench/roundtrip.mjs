// A command's round trip as the page sees it, on both hosts: the page's own
// code (ui/src/bench.ts, run when the program gets TESSALOOM_BENCH_PLAN) times
// a cheap command (count_scope_unread) and a 200-row list_articles until the
// rows are in a Pager's state, on a profile with 1,000 articles; the program
// (TESSALOOM_BENCH_TIMING=1) keeps each call's server stages.
//   web:     headless Chromium against the web host;
//   desktop: the GTK host's script-message bridge under Xvfb.
// Peers in the same run: the same commands from a Node keep-alive client
// straight to the web host, and a bare fetch from the page (no page code).
// Prints p50 and p95 per host; the hosts take turns, round by round.
//
// Usage: node bench/roundtrip.mjs [--program PATH] [--calls N] [--rounds R]
//        [--no-desktop] [--http] [--also NAME=PATH ...]
// --also adds other builds (say, before a change) to the same run.
import { spawn, spawnSync } from 'node:child_process';
import { cpSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { databasePath, dataDir, launch, startProgram } from '../ui/e2e/reader_support.mjs';
import { startDesktop } from '../tests/support/desktop.mjs';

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
// --http: the first build once more with the page's commands kept to fetch
// (web host only), the path every command took before the socket.
if (argv.includes('--http')) builds.push([`${builds[0][0]}-http`, builds[0][1], { http: true }]);
const calls = Number(option('--calls', '40'));
const rounds = Number(option('--rounds', '5'));
const desktop = !argv.includes('--no-desktop');
const plan = { calls, warmup: 10, limit: 200, scope: {} };

// One profile per build and host, filled through the program's own schema.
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
  const copy = dataDir();
  cpSync(data, copy, { recursive: true });
  return [data, copy];
}

// Resolves with the figures of the next "bench {json}" line on `stream`.
function nextReport(stream) {
  return new Promise((resolve, reject) => {
    let out = '';
    const onData = (d) => {
      out += d;
      const m = out.match(/^bench (.*)\n/m);
      if (!m) return;
      stream.off('data', onData);
      const report = JSON.parse(m[1]);
      if (report.error) reject(new Error(`the page's bench failed: ${report.error}`));
      else resolve(report);
    };
    stream.on('data', onData);
  });
}

// The Python-like peer: one keep-alive connection straight to the web host.
async function keepAliveClient(url) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const entry = await new Promise((resolve) => http.get(url, { agent }, resolve));
  entry.resume();
  const cookie = String(entry.headers['set-cookie'] ?? '').split(';')[0];
  const origin = new URL(url);
  const call = (name, body) =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: origin.hostname, port: origin.port, path: `/__cmd/${name}`,
        method: 'POST', agent, headers: { cookie, 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve(JSON.parse(text)));
      });
      req.on('error', reject);
      req.end(body);
    });
  return { call, cookie, close: () => agent.destroy() };
}

const env = { TESSALOOM_BENCH_PLAN: JSON.stringify(plan), TESSALOOM_BENCH_TIMING: '1' };
Object.assign(process.env, env);

const display = desktop ? await startDesktop() : null;
const runs = [];
for (const [name, program, { http = false } = {}] of builds) {
  const [webData, desktopData] = await prepare(program);
  if (http) process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';
  const app = await startProgram(program, webData);
  delete process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP;
  const reports = nextReport(app.child.stdout);
  // The printed address works once: the client trades it, the browser gets its cookie.
  const client = await keepAliveClient(app.url);
  const origin = new URL(app.url).origin;
  const browser = await launch();
  const [cookieName, cookieValue] = client.cookie.split(/=(.*)/s);
  await browser.addCookies([{ name: cookieName, value: cookieValue, url: origin }]);
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  await reports;  // the first load's run warms up both sides
  runs.push({ name, program, app, browser, page, client, desktopData: http ? null : desktopData, samples: {} });
}

const add = (run, key, xs) => (run.samples[key] ??= []).push(...xs);
const sum = (xs) => xs.reduce((a, b) => a + b, 0);
// Each call's stages; its write comes as a record of its own, later, in the
// same order as the calls.
const perStage = (run, host, stages) => {
  for (const cmd of ['count_scope_unread', 'list_articles']) {
    const key = cmd === 'list_articles' ? 'list' : 'cheap';
    const mine = stages.filter((s) => s.command === cmd);
    const calls = mine.filter((s) => !('write' in s));
    const writes = mine.filter((s) => 'write' in s).map((s) => s.write + (s.main ?? 0));
    add(run, `${host} ${key} stage main-loop hop`, mine.filter((s) => 'main' in s).map((s) => s.main));
    calls.forEach((s, i) => {
      const { command, statement = 0, ...rest } = s;
      for (const [stage, ms] of Object.entries(rest)) add(run, `${host} ${key} stage ${stage}`, [ms]);
      if (statement) add(run, `${host} ${key} stage statement`, [statement]);
      // The call's own overhead: everything the server did but the statement
      // (a socket's sends are not timed: they are handed to its thread).
      add(run, `${host} ${key} server overhead`, [sum(Object.values(rest)) + (writes[i] ?? 0)]);
      void command;
    });
    add(run, `${host} ${key} stage write`, mine.filter((s) => 'write' in s).map((s) => s.write));
  }
};
const record = (run, host, report) => {
  add(run, `${host} cheap`, report.cheap);
  add(run, `${host} list (rows in state)`, report.list.map((s) => s.state));
  add(run, `${host} JSON.parse 200 rows`, report.parse);
  const timed = report.list.filter((s) => s.lastByte !== undefined);
  add(run, `${host} list: call → request sent`, timed.map((s) => s.request));
  add(run, `${host} list: request → first byte`, timed.map((s) => s.firstByte - s.request));
  add(run, `${host} list: first → last byte`, timed.map((s) => s.lastByte - s.firstByte));
  add(run, `${host} list: last byte → rows in state`, timed.map((s) => s.state - s.lastByte));
  perStage(run, host, report.stages);
};

// Times `n` bare fetches of one command in the page, each awaited before the next.
const bareFetch = (page, cmd, args, n) =>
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

const timeClient = async (client, cmd, args, n) => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const j = await client.call(cmd, JSON.stringify(args));
    if (!('ok' in j)) throw new Error(JSON.stringify(j));
    out.push(performance.now() - t0);
  }
  return out;
};

for (let round = 0; round < rounds; round++) {
  for (const run of runs) {
    const reports = nextReport(run.app.child.stdout);
    await run.page.reload();
    record(run, 'web', await reports);
    add(run, 'peer: bare fetch cheap', await bareFetch(run.page, 'count_scope_unread', { scope: {} }, calls));
    add(run, 'peer: bare fetch list', await bareFetch(run.page, 'list_articles', { scope: {}, limit: 200, offset: 0 }, calls));
    await bareFetch(run.page, 'shell:bench_stages', {}, 1);
    add(run, 'peer: node keep-alive cheap', await timeClient(run.client, 'count_scope_unread', { scope: {} }, calls));
    add(run, 'peer: node keep-alive list', await timeClient(run.client, 'list_articles', { scope: {}, limit: 200, offset: 0 }, calls));
    if (display && run.desktopData) {
      const child = spawn(run.program, [], {
        env: { ...display.env, ...env, XDG_DATA_HOME: run.desktopData },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const exited = new Promise((r) => child.on('exit', r));
      record(run, 'desktop', await nextReport(child.stdout));
      child.kill();
      await exited;
    }
  }
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
console.log('build        measure                                      n   p50 ms   p95 ms');
for (const run of runs) {
  for (const [label, xs] of Object.entries(run.samples)) {
    if (!xs.length) continue;
    console.log(`${run.name.padEnd(12)} ${label.padEnd(40)} ${String(xs.length).padStart(5)} ` +
      `${pct(xs, 50).toFixed(3).padStart(8)} ${pct(xs, 95).toFixed(3).padStart(8)}`);
  }
}
for (const run of runs) {
  run.client.close();
  await run.browser.close();
  await run.app.stop();
}
process.exit(0);
