// A PDF book's pages under the reader's paging keys on the desktop host under
// Xvfb: the arrows turn a page on and back, and Space pages through the first
// page and turns to the next. Each page is one colour, so the reading pane's
// colour tells which page shows.
// Usage: node pdf_keys_gtk.mjs <tessaloom> <screenshot.png>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findWindow, sleep, start, startDesktop, startPainting, tally, windowGeometry } from '../../support/desktop.mjs';
import { pdfOf } from '../../../ui/e2e/reader_support.mjs';

const [program, screenshot] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = mkdtempSync(join(tmpdir(), 'tl-data-'));
process.on('exit', () => rmSync(data, { recursive: true, force: true }));
const { env, x } = await startDesktop({ XDG_DATA_HOME: data });

// Blue, red and green pages, taller than the pane.
const COLOURS = [[0, 0, 255], [255, 0, 0], [0, 255, 0]];
const book = pdfOf(COLOURS.map((c) => c.map((v) => v / 255)), { width: 200, height: 500 });

// The book goes in through the web host's commands before the window opens.
{
  // Without a display: the web host would open a browser on it.
  const { DISPLAY, ...headless } = env;
  const web = start(program, ['--host', 'web'], { env: headless, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = String(await new Promise((r) => web.stdout.once('data', r))).trim();
  const entry = await fetch(address, { redirect: 'manual' });
  const cookie = (entry.headers.get('set-cookie') ?? '').split(';')[0];
  const call = (name, args) => fetch(new URL(`/__cmd/${name}`, address), {
    method: 'POST', headers: { cookie }, body: JSON.stringify(args) }).then((r) => r.json());
  const imported = await call('import_ebook_bytes', { name: '翻页.pdf', dataBase64: book.toString('base64'), folderId: null });
  check(imported.ok?.chapters === 1, `the PDF is imported (${JSON.stringify(imported)})`);
  web.kill();
  await new Promise((r) => web.on('exit', r));
}

const { app, painted, log } = startPainting(program, env);
const win = await findWindow(x);
check(win !== '', 'the window appeared');
if (!win) {
  console.error(log());
  process.exit(1);
}
const { left, top } = windowGeometry(x, win);
// A loaded machine may take a while to paint the page.
check(await painted, 'the first paint is reported');
// The reading pane, right of the sidebar and the list.
const PANE = [661, 36, 659, 700];

// Whether a fifth of the reading pane or more is near `rgb`.
const paneShows = (rgb) => {
  x('import', '-window', 'root', screenshot);
  const [x0, y0, w, h] = PANE;
  const histogram = x('convert', screenshot, '-crop', `${w}x${h}+${left + x0}+${top + y0}`, '+repage',
    '-depth', '8', '-format', '%c', 'histogram:info:-');
  let count = 0;
  for (const m of histogram.matchAll(/(\d+): \((\d+),(\d+),(\d+)/g))
    if ([m[2], m[3], m[4]].every((v, i) => Math.abs(Number(v) - rgb[i]) < 60)) count += Number(m[1]);
  return count * 5 >= w * h;
};
// Polls until the pane shows page `n`'s colour (1-based), or gives up.
const showsPage = async (n, tries = 40) => {
  for (let i = 0; i < tries; i++) {
    if (i) await sleep(250);
    if (paneShows(COLOURS[n - 1])) return true;
  }
  return false;
};

// The book's row in the sidebar, under the bookshelf: once its title is drawn
// (dark pixels there), a click selects it and j opens its chapter.
const titleDrawn = () => {
  x('import', '-window', 'root', screenshot);
  const histogram = x('convert', screenshot, '-crop', `40x16+${left + 60}+${top + 277}`, '+repage',
    '-depth', '8', '-format', '%c', 'histogram:info:-');
  return [...histogram.matchAll(/\((\d+),(\d+),(\d+)/g)].some((m) => Number(m[1]) + Number(m[2]) + Number(m[3]) < 300);
};
let drawn = false;
for (let i = 0; i < 120 && !drawn; i++) {
  if (i) await sleep(250);
  drawn = titleDrawn();
}
check(drawn, 'the sidebar lists the book');
let opened = false;
for (let attempt = 0; attempt < 3 && !opened; attempt++) {
  x('xdotool', 'mousemove', String(left + 70), String(top + 285), 'click', '1');
  for (let tries = 0; tries < 3 && !opened; tries++) {
    x('xdotool', 'key', 'j');
    opened = await showsPage(1, 16);
  }
}
check(opened, 'the PDF opens at its blue first page');

// A click on the page takes the focus from the tree item, which keeps Space.
x('xdotool', 'mousemove', String(left + 990), String(top + 600), 'click', '1');
// The arrows turn a page at once.
x('xdotool', 'key', 'Right');
const right = await showsPage(2);
check(right, '→ turns to the red second page');
x('xdotool', 'key', 'Left');
check(right && await showsPage(1), '← turns back to the blue first page');

// Space first pages down the tall page, then turns to the next one. A slow
// machine may show a turn after a later press.
let turned = false;
for (let press = 0; press < 8 && !turned; press++) {
  x('xdotool', 'key', 'space');
  turned = await showsPage(2, 8) || await showsPage(3, 1);
}
check(turned, 'Space pages through the first page and turns to the next one');

app.kill();
if (results.failures) console.error(log());
results.finish();
