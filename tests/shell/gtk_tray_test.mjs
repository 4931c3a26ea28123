// The desktop host with a tray (a stand-in status notifier on a private
// session bus): start-up builds the tray, its icon lives in a private
// directory under $XDG_RUNTIME_DIR while the program runs, and that
// directory is gone once the program has ended.
// Usage: node gtk_tray_test.mjs <shell_demo> <sni_watcher>
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findWindow, sleep, start, startDesktop, tally, windowGeometry } from '../support/desktop.mjs';

const [demo, watcherProgram] = process.argv.slice(2);
const results = tally();
const { check } = results;

// Resolves with the first line of `stream` that `test` accepts.
const lineOf = (stream, test, what) => new Promise((resolve, reject) => {
  let out = '';
  stream.on('data', (d) => {
    out += d;
    const line = out.split('\n').slice(0, -1).find(test);
    if (line !== undefined) resolve(line.trim());
  });
  setTimeout(() => reject(new Error(`${what}: nothing after 20 s (${out})`)), 20000);
});

const runtime = mkdtempSync(join(tmpdir(), 'tl-runtime-'));
process.on('exit', () => rmSync(runtime, { recursive: true, force: true }));
const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const address = await lineOf(bus.stdout, (l) => l.includes('='), 'the session bus');
const watcher = start(watcherProgram, [],
  { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'inherit'] });
await lineOf(watcher.stdout, (l) => l === 'ready', 'the tray');

const { env, x } = await startDesktop({ DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime });
let log = '';
const app = start(demo, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
app.stdout.on('data', (d) => (log += d));
app.stderr.on('data', (d) => (log += d));
const exited = new Promise((r) => app.on('exit', (code) => r(code)));

const iconDirs = () => readdirSync(runtime).filter((n) => n.startsWith('tessaloom-tray-'));
const win = await findWindow(x, { until: () => iconDirs().length > 0 });
check(win !== '', 'the window appeared');
check(!/System tray is unavailable/.test(log), 'start-up built the tray');
const dirs = iconDirs();
check(dirs.length === 1 && existsSync(join(runtime, dirs[0] ?? '', 'tray-main-tray.png')),
  `the tray icon is written under XDG_RUNTIME_DIR (${dirs.join(' ')})`);
if (!win) {
  console.error(log);
  process.exit(1);
}

// Close through the page's own button once the page has painted it.
const { left, top } = windowGeometry(x, win);
const shot = join(runtime, 'shot.png');
let pixel = '';
for (const until = Date.now() + 30000; !/#EBE9E4/i.test(pixel) && Date.now() < until;) {
  if (pixel) await sleep(250);
  x('import', '-window', 'root', shot);
  pixel = x('convert', shot, '-crop', `1x1+${left + 400}+${top + 10}`, '-depth', '8', 'txt:-');
}
check(/#EBE9E4/i.test(pixel), 'the title bar is drawn');
let code = 'timeout';
for (let attempt = 0; attempt < 3 && code === 'timeout'; attempt++) {
  x('xdotool', 'mousemove', String(left + 1320 - 23), String(top + 18), 'click', '1');
  code = await Promise.race([exited, sleep(5000).then(() => 'timeout')]);
}
check(code === 0, `the close button ends the program (${code})`);
check(iconDirs().length === 0, `the tray icon's directory is removed at exit (${iconDirs().join(' ')})`);

if (results.failures) console.error(log);
results.finish();
