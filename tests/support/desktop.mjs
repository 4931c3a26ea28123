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

// Starts the program on the desktop and waits for its window, checking that it
// appears (a test without one ends here) and paints. Gives the process, its
// exit, its log so far and where the window is.
export async function openWindow(program, { env, x }, check) {
  const { app, painted, exited, log } = startPainting(program, env);
  const win = await findWindow(x);
  check(win !== '', 'the window appeared');
  if (!win) {
    console.error(log());
    process.exit(1);
  }
  const { left, top } = windowGeometry(x, win);
  // A loaded machine may take a while to paint the page.
  check(await painted, 'the first paint is reported');
  return { app, exited, log, win, left, top };
}

// Imports the book `bytes` named `name` through the web host's commands, on
// the data directory of `env` but without its display (the web host would
// open a browser on it); the command's reply. For a book that has to be there
// before the window opens.
export async function importBook(program, env, name, bytes) {
  const { DISPLAY, ...headless } = env;
  const web = start(program, ['--host', 'web'], { env: headless, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = String(await new Promise((r) => web.stdout.once('data', r))).trim();
  const entry = await fetch(address, { redirect: 'manual' });
  const cookie = (entry.headers.get('set-cookie') ?? '').split(';')[0];
  const reply = await fetch(new URL('/__cmd/import_ebook_bytes', address), {
    method: 'POST', headers: { cookie },
    body: JSON.stringify({ name, dataBase64: Buffer.from(bytes).toString('base64'), folderId: null }),
  }).then((r) => r.json());
  web.kill();
  await new Promise((r) => web.on('exit', r));
  return reply;
}

// The reading pane, right of the sidebar and the list: [x, y, width, height]
// within the window.
export const READING_PANE = [661, 36, 659, 700];

// The colours of the rectangle [x, y, width, height] of the window at `left`,
// `top` as the screen shows it now (saved to `screenshot`), each as
// { count, rgb }.
export function colours(x, screenshot, { left, top }, [x0, y0, w, h]) {
  x('import', '-window', 'root', screenshot);
  const histogram = x('convert', screenshot, '-crop', `${w}x${h}+${left + x0}+${top + y0}`, '+repage',
    '-depth', '8', '-format', '%c', 'histogram:info:-');
  return [...histogram.matchAll(/(\d+): \((\d+),(\d+),(\d+)/g)]
    .map((m) => ({ count: Number(m[1]), rgb: [Number(m[2]), Number(m[3]), Number(m[4])] }));
}

// Opens the only book's chapter from the sidebar: once the book's row under
// the bookshelf is drawn (dark pixels there), a click selects it and j opens
// its first chapter, pressed again until `opened()` holds. Then a click on the
// reading pane takes the focus from the tree item, which keeps Space. Whether
// the chapter opened.
export async function openBookChapter(x, screenshot, window, check, opened) {
  const { left, top } = window;
  const dark = ({ rgb }) => rgb[0] + rgb[1] + rgb[2] < 300;
  let drawn = false;
  for (let i = 0; i < 120 && !drawn; i++) {
    if (i) await sleep(250);
    drawn = colours(x, screenshot, window, [60, 277, 40, 16]).some(dark);
  }
  check(drawn, 'the sidebar lists the book');
  let open = false;
  for (let attempt = 0; attempt < 3 && !open; attempt++) {
    x('xdotool', 'mousemove', String(left + 70), String(top + 285), 'click', '1');
    for (let tries = 0; tries < 3 && !open; tries++) {
      x('xdotool', 'key', 'j');
      open = await opened();
    }
  }
  x('xdotool', 'mousemove', String(left + 990), String(top + 600), 'click', '1');
  return open;
}
