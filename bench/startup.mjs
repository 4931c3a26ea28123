// Start-up time and idle memory of the program, beside Liferea's, on a
// private Xvfb + openbox display without a session bus.
//
// Desktop host: N alternating rounds (tessaloom, liferea) on one fresh
// profile each; the first (cold) start of each is dropped. For each program
// the median of: seconds from exec to the window being mapped, seconds from
// exec to the interface's first paint (ours: the page reports it, printed
// when TESSALOOM_REPORT_FIRST_PAINT=1; Liferea: none, its map time stands for
// it), and PSS of the program and all its descendants (the WebKit processes)
// after 5 s idle; and the CPU time the program's processes had used by the
// first paint (ours) or the map (Liferea), which other load on the machine
// moves less than the wall clock.
// Web host: seconds from exec to the printed address, from then to the first
// paint in headless Chromium, and the program's own PSS after 5 s idle.
//
// Usage: node bench/startup.mjs [--rounds N] [--program PATH] [--no-peer]
//        [--no-web] [--detail] [--session-bus] [--also NAME=PATH ...]
// --session-bus runs the desktop starts on a private session bus started
// before them, with the accessibility bus already up, as in a desktop
// session; without it GLib launches a bus (and the accessibility services)
// on the way to the first paint.
// --also adds other builds of the program (say, before a change) to the
// same alternation, for before/after figures from one run.
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { sleep, start, startDesktop } from '../tests/support/desktop.mjs';

const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const root = new URL('..', import.meta.url).pathname;
const program = option('--program', join(root, 'build/release/tessaloom'));
const rounds = Number(option('--rounds', '6'));
const detail = flag('--detail');
const builds = [['tessaloom', program]];
argv.forEach((a, i) => {
  if (a === '--also' && argv[i + 1]?.includes('=')) {
    const [name, path] = argv[i + 1].split(/=(.*)/s);
    builds.push([name, path]);
  }
});
const idleMs = 5000;
const run = promisify(execFile);

const scratch = mkdtempSync(join(tmpdir(), 'tl-startup-bench-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

// A fresh home with its own XDG directories: nothing from this machine's
// profile, cache or settings reaches either program.
function freshHome(name) {
  const home = join(scratch, name);
  const dirs = { HOME: home, XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data',
    XDG_CACHE_HOME: 'cache', XDG_STATE_HOME: 'state', XDG_RUNTIME_DIR: 'run' };
  const env = {};
  for (const [key, sub] of Object.entries(dirs)) {
    env[key] = key === 'HOME' ? home : join(home, sub);
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  }
  return env;
}

function baseEnv(env) {
  const out = { ...env };
  // No bus of this machine's: --session-bus starts a private one.
  delete out.DBUS_SESSION_BUS_ADDRESS;
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY',
    'all_proxy', 'TESSALOOM_TEST_PROFILE'])
    delete out[name];
  return out;
}

// pid -> { ppid, comm } for every process.
function processTable() {
  const table = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      table.set(Number(entry), { ppid, comm });
    } catch {}  // gone meanwhile
  }
  return table;
}

function descendants(pid) {
  const table = processTable();
  const out = [pid];
  for (let i = 0; i < out.length; i++)
    for (const [child, { ppid }] of table) if (ppid === out[i]) out.push(child);
  return out.map((p) => ({ pid: p, comm: table.get(p)?.comm ?? '?' }));
}

function pssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// CPU seconds (user + system) spent so far by `pid` and its descendants:
// less at the mercy of other load on the machine than the wall clock.
function treeCpu(pid) {
  const tick = 100;  // USER_HZ on Linux
  let total = 0;
  for (const { pid: p } of descendants(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += Number(fields[11]) + Number(fields[12]);
    } catch {}  // gone meanwhile
  }
  return total / tick;
}

// Sum of PSS over `pid` and its descendants, with a per-name breakdown.
function treePss(pid, tree = true) {
  const parts = {};
  let total = 0;
  for (const { pid: p, comm } of tree ? descendants(pid) : [{ pid, comm: 'self' }]) {
    const kb = pssKb(p);
    total += kb;
    parts[comm] = (parts[comm] ?? 0) + kb;
  }
  return { mb: total / 1024, parts };
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Ends the program and everything it started; waits until all are gone.
async function stopTree(child) {
  const pids = descendants(child.pid).map((p) => p.pid);
  for (const p of pids) {
    try {
      process.kill(p, 'SIGTERM');
    } catch {}
  }
  for (let i = 0; i < 100 && pids.some(alive); i++) await sleep(50);
  for (const p of pids.filter(alive)) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {}
  }
  for (let i = 0; i < 100 && pids.some(alive); i++) await sleep(50);
}

const median = (xs) => {
  const s = xs.filter((x) => x !== undefined).sort((a, b) => a - b);
  if (!s.length) return undefined;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// One desktop start: exec, map (polled), first paint (ours), idle PSS.
async function desktopRound(cmd, args, env, x11env, paints) {
  await settled();
  const t0 = performance.now();
  const child = start(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  let paint;
  let cpu;  // at the first paint (ours) or the window map (the peer)
  const painted = new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      if (paint === undefined && /^first paint$/m.test((log += d))) {
        paint = (performance.now() - t0) / 1000;
        cpu = treeCpu(child.pid);
        resolve();
      }
    });
  });
  child.stderr.on('data', (d) => (log += d));
  let map;
  const deadline = t0 + 30000;
  while (map === undefined && performance.now() < deadline && child.exitCode === null) {
    try {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid)],
        { env: x11env });
      if (stdout.trim()) {
        map = (performance.now() - t0) / 1000;
        if (!paints) cpu = treeCpu(child.pid);
      }
    } catch {}  // nothing yet
    if (map === undefined) await sleep(10);
  }
  if (paints) await Promise.race([painted, sleep(Math.max(0, deadline - performance.now()))]);
  const ok = map !== undefined && (!paints || paint !== undefined);
  await sleep(idleMs);
  const pss = ok ? treePss(child.pid) : undefined;
  await stopTree(child);
  if (!ok) console.error(`${cmd}: no ${map === undefined ? 'window' : 'first paint'}\n${log}`);
  return { map, paint, pss, cpu };
}

async function webRound(env, browser) {
  const t0 = performance.now();
  const child = start(program, ['--host', 'web'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  let onLine = () => {};
  child.stdout.on('data', (d) => {
    out += d;
    onLine();
  });
  const waitFor = (re) => new Promise((resolve) => {
    onLine = () => re.test(out) && resolve(performance.now());
    onLine();
  });
  const tUrl = await Promise.race([waitFor(/\n/), sleep(15000)]);
  if (!tUrl) {
    await stopTree(child);
    return {};
  }
  const url = out.split('\n')[0].trim();
  const page = await browser.newPage();
  const tLoad = performance.now();
  await page.goto(url);
  const tPaint = await Promise.race([waitFor(/^first paint$/m), sleep(15000)]);
  await sleep(idleMs);
  const pss = treePss(child.pid, false);
  await page.close();
  await stopTree(child);
  return {
    url: (tUrl - t0) / 1000,
    paint: tPaint ? (tPaint - tLoad) / 1000 : undefined,
    pss,
  };
}

// Lets the previous round's processes and the X server go quiet first.
async function settled() {
  await sleep(500);
}

const fmt = (v, digits) => (v === undefined ? '-' : v.toFixed(digits));

function summary(name, results, note = '') {
  const kept = results.slice(1);  // the first start is cold
  const m = (f) => median(kept.map(f));
  console.log(`${name.padEnd(10)} ${fmt(m((r) => r.map), 3).padStart(8)} ${
    fmt(m((r) => r.paint), 3).padStart(12)} ${fmt(m((r) => r.cpu), 3).padStart(8)} ${
    fmt(m((r) => r.pss?.mb), 1).padStart(10)}  ${note}`);
  if (detail && kept.length) {
    console.log(`${''.padEnd(12)}rounds (map/paint/cpu): ${kept.map((r) =>
      `${fmt(r.map, 2)}/${fmt(r.paint, 2)}/${fmt(r.cpu, 2)}`).join(' ')}`);
    const last = kept[kept.length - 1].pss?.parts ?? {};
    for (const [comm, kb] of Object.entries(last))
      console.log(`${''.padEnd(12)}${comm.padEnd(22)} ${(kb / 1024).toFixed(1)} MB`);
  }
}

const haveLiferea = await run('sh', ['-c', 'command -v liferea']).then(() => true, () => false);
const peer = haveLiferea && !flag('--no-peer');
if (!haveLiferea) console.log('liferea not installed, skipping peer');

// A private session bus that outlives the rounds, with the accessibility bus
// started on it; gives its address.
async function startSessionBus(env) {
  const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    bus.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    setTimeout(() => reject(new Error('dbus-daemon gave no address')), 10000);
  });
  start('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'],
    { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: 'ignore' });
  await sleep(1000);
  return address;
}

const sessionBus = flag('--session-bus');
const { env: displayEnv } = await startDesktop();
const x11env = baseEnv(displayEnv);
if (sessionBus) x11env.DBUS_SESSION_BUS_ADDRESS = await startSessionBus(x11env);
const oursEnv = builds.map(([name]) =>
  ({ ...x11env, ...freshHome(`ours-${name}`), TESSALOOM_REPORT_FIRST_PAINT: '1' }));
const peerEnv = { ...x11env, ...freshHome('liferea') };
const ours = builds.map(() => []);
const theirs = [];
for (let i = 0; i < rounds + 1; i++) {
  for (const [b, [, path]] of builds.entries())
    ours[b].push(await desktopRound(path, [], oursEnv[b], x11env, true));
  if (peer) theirs.push(await desktopRound('liferea', [], peerEnv, x11env, false));
}
console.log(`desktop host: Xvfb + openbox, ${sessionBus ? 'a session bus with the accessibility bus up'
  : 'no session bus'}, median of ${rounds} starts after a cold one`);
console.log(`${'program'.padEnd(10)} ${'map s'.padStart(8)} ${'paint s'.padStart(12)} ${
  'CPU s'.padStart(8)} ${'idle PSS MB'.padStart(10)}`);
for (const [b, [name]] of builds.entries()) summary(name, ours[b], 'paint: reported by the page');
if (peer) summary('liferea', theirs, 'no paint report: window map time only');

if (!flag('--no-web')) {
  const { chromium } = createRequire(join(root, 'ui/package.json'))('playwright-core');
  const profile = join(scratch, 'chromium');
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1320, height: 840 },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const webEnv = { ...baseEnv(process.env), ...freshHome('web'), TESSALOOM_REPORT_FIRST_PAINT: '1' };
  delete webEnv.DISPLAY;
  delete webEnv.WAYLAND_DISPLAY;
  const web = [];
  for (let i = 0; i < rounds + 1; i++) web.push(await webRound(webEnv, browser));
  await browser.close();
  const kept = web.slice(1);
  const m = (f) => median(kept.map(f));
  console.log(`web host: median of ${rounds} starts after a cold one (no peer: Liferea has no web host)`);
  console.log(`exec to address ${fmt(m((r) => r.url), 3)} s, page load to first paint ${
    fmt(m((r) => r.paint), 3)} s, idle PSS ${fmt(m((r) => r.pss?.mb), 1)} MB (our process only)`);
}
process.exit(0);
