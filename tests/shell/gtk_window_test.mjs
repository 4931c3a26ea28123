// The desktop host under Xvfb (with a window manager, so iconifying means
// something): the undecorated 1320x840 window shows the interface's title
// bar, its minimise button iconifies the window, and a framed page cannot
// reach the backend. Usage: node gtk_window_test.mjs <shell_demo> <screenshot.png>
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findWindow, sleep, start, startDesktop, tally, windowGeometry } from '../support/desktop.mjs';

const [demo, screenshot] = process.argv.slice(2);
const results = tally();
const { check } = results;
// A fake desktop opener first on PATH records what the links hand it.
const bin = mkdtempSync(join(tmpdir(), 'tl-opener-'));
const opened = join(bin, 'opened');
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
process.on('exit', () => rmSync(bin, { recursive: true, force: true }));
const { env, x } = await startDesktop({
  TESSALOOM_WEB_CONSOLE: '1',
  PATH: `${bin}:${process.env.PATH}`,
});

// The page that the interface frames; it reports what it could reach.
let report;
const reported = new Promise((resolve) => (report = resolve));
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/report') {
    report(Object.fromEntries(url.searchParams));
    res.end();
    return;
  }
  res.setHeader('Content-Type', 'text/html');
  res.end(`<script>(async () => {
    const r = { bridge: typeof window.__TL_DESKTOP__ };
    try { r.parentBridge = typeof parent.__TL_DESKTOP__; } catch (e) { r.parentBridge = 'blocked'; }
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tl;
    r.handler = typeof h;
    if (h) {
      try {
        await h.postMessage({ token: '0'.repeat(64), name: 'frame_probe', body: '{}', bytes: false });
        r.call = 'answered';
      } catch (e) { r.call = 'refused'; }
    }
    await new Promise((done) => {
      const img = new Image();
      img.onload = img.onerror = done;
      img.src = 'viruvi://localhost/?u=frame';
    });
    fetch('/report?' + new URLSearchParams(r));
  })();</script>`);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const frameUrl = `http://127.0.0.1:${server.address().port}/frame`;

let log = '';
const app = start(demo, ['--frame-probe', frameUrl], { env, stdio: ['ignore', 'pipe', 'pipe'] });
app.stdout.on('data', (d) => (log += d));
app.stderr.on('data', (d) => (log += d));
const exited = new Promise((r) => app.on('exit', (code) => r(code)));

const win = await findWindow(x, { tries: 100 });
check(win !== '', 'the window appeared');
if (!win) {
  console.error(log);
  process.exit(1);
}

const size = windowGeometry(x, win);
check(size.width === 1320 && size.height === 840, `window is 1320x840 (${size.width}x${size.height})`);
// Motif hints: flags has the decorations bit (2) and decorations are 0.
check(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/.test(x('xprop', '-id', win, '_MOTIF_WM_HINTS')),
  'the window asks for no decorations');

// The demo starts the probe on the page's load signal.
const probe = await Promise.race([reported, sleep(30000).then(() => null)]);
check(probe !== null, 'the framed page reported');
// Where the window is now, not where it was first seen.
const { left, top } = windowGeometry(x, win);
// The title bar is drawn by the page: its colour sits at the window's top
// once the loaded page has painted.
let pixel = '';
for (const until = Date.now() + 30000; !/#EBE9E4/i.test(pixel) && Date.now() < until;) {
  if (pixel) await sleep(250);
  x('import', '-window', 'root', screenshot);
  pixel = x('convert', screenshot, '-crop', `1x1+${left + 400}+${top + 10}`, '-depth', '8', 'txt:-');
}
check(/#EBE9E4/i.test(pixel), `the title bar is drawn (${pixel.trim().split('\n').pop()})`);

// The probe's new-window links: a middle click stays in the interface, a
// primary click goes to the opener. Clicks arrive in order, so once the
// second is seen the first would have been too. A page still settling may
// drop both: the pair is tried again.
if (probe) {
  let seen = '';
  for (let attempt = 0; attempt < 3 && !seen.includes('primary'); attempt++) {
    x('xdotool', 'mousemove', String(left + 250), String(top + 330), 'click', '2');
    x('xdotool', 'mousemove', String(left + 250), String(top + 430), 'click', '1');
    for (let i = 0; i < 100 && !seen.includes('primary'); i++) {
      await sleep(100);
      try {
        seen = readFileSync(opened, 'utf8');
      } catch {}
    }
  }
  const lines = seen.split('\n').filter(Boolean);
  check(lines.length > 0 && lines.every((l) => l === 'https://x.example/primary'),
    `only the primary click opens a link (${JSON.stringify(seen)})`);
}

if (probe) {
  check(probe.bridge === 'undefined', `a frame gets no bridge (${probe.bridge})`);
  check(probe.parentBridge === 'blocked', `a frame cannot reach the parent's bridge (${probe.parentBridge})`);
  check(probe.call !== 'answered', `a frame's call is not answered (${probe.call})`);
}
check(/demo: call ping/.test(log), 'the interface document can call the backend');
check(!/frame_probe|top_without_token/.test(log), 'calls without the token never reach the backend');
check(/demo: scheme viruvi:\/\/localhost\/\?u=top/.test(log), 'the interface loads from viruvi');
check(!/demo: scheme \S*u=frame/.test(log), 'a remote frame cannot load from viruvi');

check(/System tray is unavailable: /.test(log), 'a desktop without a tray says so and goes on');

// Dragging the title bar moves the window (through start_dragging). The
// pauses only pace the pointer; the move itself is polled for.
const position = () => {
  let now;
  try {
    now = windowGeometry(x, win);
  } catch (e) {
    // The window is gone: say what the program printed before it went.
    console.error(`FAIL: the window went away (${e.message.split('\n')[0]})`);
    console.error(log);
    process.exit(1);
  }
  return [now.left, now.top];
};
let [movedLeft, movedTop] = [left, top];
for (let attempt = 0; attempt < 3 && movedLeft === left; attempt++) {
  x('xdotool', 'mousemove', String(movedLeft + 400), String(movedTop + 18), 'mousedown', '1');
  await sleep(200);
  x('xdotool', 'mousemove', String(movedLeft + 500), String(movedTop + 80));
  await sleep(200);
  x('xdotool', 'mousemove', String(movedLeft + 520), String(movedTop + 98));
  await sleep(200);
  x('xdotool', 'mouseup', '1');
  for (let i = 0; i < 30 && movedLeft === left; i++) {
    await sleep(100);
    [movedLeft, movedTop] = position();
  }
}
check(movedLeft !== left, `dragging the title bar moves the window (${left} -> ${movedLeft})`);
const dx = movedLeft - left;
const dy = movedTop - top;

// Minimise: the page's button, through the minimize_window command.
// A loaded machine may drop the first click while the page settles: retry.
let state = '';
for (let attempt = 0; attempt < 3 && !/Iconic/.test(state); attempt++) {
  x('xdotool', 'mousemove', String(left + dx + 1320 - 115), String(top + dy + 18), 'click', '1');
  for (let i = 0; i < 30 && !/Iconic/.test(state); i++) {
    await sleep(100);
    state = x('xprop', '-id', win, 'WM_STATE');
  }
}
check(/Iconic/.test(state), 'the minimise button iconifies the window');
// The window can turn iconic before the demo's line reaches our pipe.
for (let i = 0; i < 300 && !/demo: call minimize_window/.test(log); i++) await sleep(100);
check(/demo: call minimize_window/.test(log), 'minimise went through minimize_window');

// Close: the window goes and the program ends with 0. As with minimise, a
// click the settling page dropped is tried again.
let code = 'timeout';
for (let attempt = 0; attempt < 3 && code === 'timeout'; attempt++) {
  try {
    x('xdotool', 'windowmap', '--sync', win);
    x('xdotool', 'windowactivate', '--sync', win);
  } catch {}  // the window manager may refuse activation, or the window is already going
  x('xdotool', 'mousemove', String(left + dx + 1320 - 23), String(top + dy + 18), 'click', '1');
  code = await Promise.race([exited, sleep(15000).then(() => 'timeout')]);
}
check(code === 0, `the close button ends the program (${code})`);

server.close();

// A failed set-up ends with 101 and its text, and no window ever appears.
const failed = spawn(demo, ['--fail-setup', '打开数据库失败: not a database'], { env });
let failedErr = '';
failed.stderr.on('data', (d) => (failedErr += d));
const failedCode = await new Promise((r) => failed.on('exit', (c) => r(c)));
check(failedCode === 101, `a failed set-up exits with 101 (${failedCode})`);
check(failedErr.includes('打开数据库失败: not a database'), 'a failed set-up prints its text');
let windows = '';
try {
  windows = x('xdotool', 'search', '--name', '^Tessaloom$');
} catch {}
check(windows.trim() === '', 'a failed set-up shows no window');
if (results.failures) console.error(log);
results.finish();
