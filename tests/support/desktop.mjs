// What the desktop end-to-end tests share: a pass/fail tally, child
// processes ended at exit, and a private Xvfb display with a window manager
// (so iconifying means something).
import { spawn, execFileSync } from 'node:child_process';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tally() {
  let passes = 0;
  let failures = 0;
  return {
    check(ok, what) {
      if (ok) passes++;
      else {
        failures++;
        console.error(`FAIL: ${what}`);
      }
    },
    get failures() {
      return failures;
    },
    // Prints the closing line and ends the process with the verdict.
    finish() {
      console.log(`${passes} passed, ${failures} failed`);
      process.exit(failures ? 1 : 0);
    },
  };
}

const children = [];
process.on('exit', () => children.reverse().forEach((c) => c.exitCode === null && c.kill()));

// Spawns a child that is killed when this process exits.
export function start(cmd, args, opts) {
  const child = spawn(cmd, args, opts);
  children.push(child);
  return child;
}

// Starts the program on the desktop of `env`, reporting its first paint. `log()` is what it
// wrote so far; `painted` is true at its first paint, false when none came within 30 s.
export function startPainting(program, env) {
  const app = start(program, [], { env: { ...env, TESSALOOM_REPORT_FIRST_PAINT: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const painted = new Promise((resolve) => {
    app.stdout.on('data', (d) => {
      log += d;
      if (/^first paint$/m.test(log)) resolve(true);
    });
    setTimeout(() => resolve(false), 30000).unref();
  });
  app.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => app.on('exit', resolve));
  return { app, painted, exited, log: () => log };
}

// Starts Xvfb on a free display and openbox on it; gives the environment
// for programs on that display and `x(cmd, ...args)` to run X tools there.
//
// With a dozen desktops started at once, openbox now and then quits at once,
// unable to open the display Xvfb has just reported ready, and the test
// failed 30 s later. Each try now starts a new display, on a number of our
// own above the usual ones (Xvfb claims its lock file before it listens, so
// a number in use only makes it exit).
export async function startDesktop(extraEnv = {}) {
  for (let attempt = 1; ; attempt++) {
    const desktop = await tryDesktop(extraEnv);
    if (desktop.env) return desktop;
    if (attempt === 5) throw new Error(desktop.why);
    console.error(`desktop: ${desktop.why}; trying another display`);
  }
}

async function tryDesktop(extraEnv) {
  const number = 100 + Math.floor(Math.random() * 30000);
  const xvfb = start('Xvfb', [`:${number}`, '-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  const ready = await new Promise((resolve) => {
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(true);
    });
    xvfb.on('exit', () => resolve(false));
    // The deadline of that wait, not a pause: a server that never reports
    // is given up on and the next try starts another.
    setTimeout(() => resolve(false), 10000).unref();
  });
  if (!ready) {
    xvfb.kill();
    return { why: `Xvfb did not start on :${number}` };
  }
  const env = { ...process.env, DISPLAY: `:${number}`, ...extraEnv };
  delete env.WAYLAND_DISPLAY;
  const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8' });
  const openbox = start('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  const hear = (d) => (said = (said + d).slice(-2000));
  openbox.stdout.on('data', hear);
  openbox.stderr.on('data', hear);
  // Set on exit by a status or a signal (exitCode alone misses the latter).
  let ended = null;
  openbox.on('exit', (code, signal) => (ended = signal ?? code));
  // The manager holds the display once its check window is up; until then a
  // test's window would be mapped unmanaged (no iconify, no placement).
  let managed = false;
  for (let i = 0; i < 300 && !managed && ended === null; i++) {
    if (i) await sleep(100);
    try {
      managed = /window id # 0x/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK'));
    } catch {}
  }
  if (managed) return { env, x };
  openbox.kill();
  xvfb.kill();
  return { why: `openbox did not take :${number} (exit ${ended ?? 'none'}${said ? `: ${said.trim()}` : ''})` };
}

// The id of the visible window titled `name`, or '' after `tries` looks, each
// followed by 100 ms; with `until`, the looks go on until it holds too.
export async function findWindow(x, { name = '^Tessaloom$', tries = 150, until = () => true } = {}) {
  let win = '';
  for (let i = 0; i < tries; i++) {
    try {
      win = x('xdotool', 'search', '--onlyvisible', '--name', name).trim().split('\n')[0];
    } catch {}
    if (win && until()) break;
    await sleep(100);
  }
  return win;
}

// Where `win` is on the screen now, and its size.
export function windowGeometry(x, win) {
  const info = x('xwininfo', '-id', win);
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    left: field('Absolute upper-left X'),
    top: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
  };
}
