// The program itself on the desktop host under Xvfb with a window manager:
// the undecorated 1320x840 window shows the title bar and the reader with a
// subscribed feed, opens an article, its minimise button iconifies it, close
// ends the program, the page's first paint is reported when asked for, and an
// unreadable database ends the start with 101 before any window appears.
// Usage: node program_gtk.mjs <tessaloom> <screenshot.png>
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findWindow, sleep, start, startDesktop, tally, windowGeometry } from '../../support/desktop.mjs';

const [program, screenshot] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = mkdtempSync(join(tmpdir(), 'tl-data-'));
process.on('exit', () => rmSync(data, { recursive: true, force: true }));
const { env, x } = await startDesktop({ XDG_DATA_HOME: join(data, 'ok') });

// A subscribed feed whose icon is green, with one article showing a magenta
// picture from a server of our own: the pane that shows each is told by its colour.
const png = (size, colour) => execFileSync('convert', ['-size', size, `xc:${colour}`, 'png:-']);
const block = png('320x160', '#ff00ff');
const images = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'image/png' });
  res.end(block);
});
await new Promise((r) => images.listen(0, '127.0.0.1', r));
process.on('exit', () => images.close());
const icon = png('16x16', '#00ff00').toString('base64');
let reading = true;
{
  const schema = start(program, ['--host', 'web'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = String(await new Promise((r) => schema.stdout.once('data', r))).trim();
  const entry = await fetch(address, { redirect: 'manual' });
  const cookie = (entry.headers.get('set-cookie') ?? '').split(';')[0];
  const probe = await fetch(new URL('/__cmd/get_article', address), {
    method: 'POST', headers: { cookie }, body: '{"articleId":1}' }).then((r) => r.json(), () => ({}));
  reading = probe.err !== 'Command get_article not found';
  check(reading, 'the program answers get_article');
  schema.kill();
  await new Promise((r) => schema.on('exit', r));
  const picture = `http://127.0.0.1:${images.address().port}/block.png`;
  const filled = spawnSync('sqlite3', [join(data, 'ok', 'com.velthorn.app', 'velthorn.db')], {
    encoding: 'utf8',
    input: `INSERT INTO feeds (url, title, created_at, icon) VALUES
        ('http://127.0.0.1:9/feed.xml', '桌面测试源', 1700000000, 'data:image/png;base64,${icon}');
      INSERT INTO articles (feed_id, guid, title, published_at, content_html, content_text, created_at)
      VALUES (last_insert_rowid(), 'g1', '桌面里的文章', 1700000000,
        '<p>正文</p><p><img src="${picture}" width="320" height="160"></p>', '正文', 1700000000);`,
  });
  check(filled.status === 0, `the store is filled (${filled.stderr})`);
}

let log = '';
let painted;
const firstPaint = new Promise((r) => (painted = r));
const app = start(program, [], {
  env: { ...env, TESSALOOM_REPORT_FIRST_PAINT: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
app.stdout.on('data', (d) => {
  log += d;
  if (/^first paint$/m.test(log)) painted(true);
});
app.stderr.on('data', (d) => (log += d));
const exited = new Promise((r) => app.on('exit', (code) => r(code)));

const win = await findWindow(x);
check(win !== '', 'the window appeared');
if (!win) {
  console.error(log);
  process.exit(1);
}
check(/using the GTK host/i.test(log) || /gtk/i.test(log), `the desktop host was chosen (${log.trim()})`);
const { left, top, width, height } = windowGeometry(x, win);
check(width === 1320 && height === 840, `window is 1320x840 (${width}x${height})`);
check(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/.test(x('xprop', '-id', win, '_MOTIF_WM_HINTS')),
  'the window asks for no decorations');
// The page paints its title bar once loaded; a loaded machine may take a while.
check(await Promise.race([firstPaint, sleep(30000).then(() => false)]), 'the first paint is reported');
let pixel = '';
for (const until = Date.now() + 30000; !/#EBE9E4/i.test(pixel) && Date.now() < until;) {
  if (pixel) await sleep(250);
  x('import', '-window', 'root', screenshot);
  pixel = x('convert', screenshot, '-crop', `1x1+${left + 400}+${top + 10}`, '-depth', '8', 'txt:-');
}
check(/#EBE9E4/i.test(pixel), `the title bar is drawn (${pixel.trim().split('\n').pop()})`);

// Whether a colour shows inside a region of the window, polled until it does.
const shows = async (colour, [x0, y0, w, h]) => {
  for (let i = 0; i < 40; i++) {
    if (i) await sleep(250);
    x('import', '-window', 'root', screenshot);
    const colours = x('convert', screenshot, '-crop', `${w}x${h}+${left + x0}+${top + y0}`, '+repage',
      '-depth', '8', '-format', '%c', 'histogram:info:-');
    if (colours.toUpperCase().includes(colour)) return true;
  }
  return false;
};
check(await shows('#00FF00', [0, 36, 260, 400]), 'the reader lists the subscribed feed (its icon in the sidebar)');
// The first row of the list, then the picture of its article in the reading pane.
if (reading) {
  x('xdotool', 'mousemove', String(left + 460), String(top + 36 + 130), 'click', '1');
  check(await shows('#FF00FF', [661, 36, 659, 700]), 'clicking the row opens the article in the reader');
}

// A loaded machine may drop the first click while the page settles: retry.
let state = '';
for (let attempt = 0; attempt < 3 && !/Iconic/.test(state); attempt++) {
  x('xdotool', 'mousemove', String(left + 1320 - 115), String(top + 18), 'click', '1');
  for (let i = 0; i < 30 && !/Iconic/.test(state); i++) {
    await sleep(100);
    state = x('xprop', '-id', win, 'WM_STATE');
  }
}
check(/Iconic/.test(state), 'the minimise button iconifies the window');

x('xdotool', 'windowmap', '--sync', win);
try {
  x('xdotool', 'windowactivate', '--sync', win);
} catch {}  // the window manager may refuse activation; the click below still lands
x('xdotool', 'mousemove', String(left + 1320 - 23), String(top + 18), 'click', '1');
const code = await Promise.race([exited, sleep(5000).then(() => 'timeout')]);
check(code === 0, `the close button ends the program (${code})`);
// No status notifier runs here: start-up said so (after the window, so read
// once the program has ended) and went on without a tray.
check(/System tray is unavailable: /.test(log), 'a desktop without a tray says so and goes on');

// An unreadable database: exit 101 with the text, and never a window.
const bad = join(data, 'bad', 'com.velthorn.app');
mkdirSync(bad, { recursive: true });
writeFileSync(join(bad, 'velthorn.db'), 'not a database');
const failed = spawn(program, [], { env: { ...env, XDG_DATA_HOME: join(data, 'bad') } });
let failedErr = '';
failed.stderr.on('data', (d) => (failedErr += d));
const failedCode = await new Promise((r) => failed.on('exit', (c) => r(c)));
check(failedCode === 101, `an unreadable database exits with 101 (${failedCode})`);
check(failedErr.includes('打开数据库失败: Db('), `it prints the set-up text (${failedErr.trim()})`);
check((await findWindow(x, { tries: 5 })) === '', 'no window appears');

if (results.failures) console.error(log);
results.finish();

