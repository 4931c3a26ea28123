// A PDF book's pages under the reader's paging keys on the desktop host under
// Xvfb: the arrows turn a page on and back, and Space pages through the first
// page and turns to the next. Each page is one colour, so the reading pane's
// colour tells which page shows.
// Usage: node pdf_keys_gtk.mjs <tessaloom> <screenshot.png>
import { READING_PANE, colours, importBook, openBookChapter, openWindow, sleep, startDesktop, tally } from '../../support/desktop.mjs';
import { dataDir, pdfOf } from '../../../ui/e2e/reader_support.mjs';

const [program, screenshot] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = dataDir();
const { env, x } = await startDesktop({ XDG_DATA_HOME: data });

// Blue, red and green pages, taller than the pane.
const COLOURS = [[0, 0, 255], [255, 0, 0], [0, 255, 0]];
const book = pdfOf(COLOURS.map((c) => c.map((v) => v / 255)), { width: 200, height: 500 });

// The book goes in through the web host's commands before the window opens.
const imported = await importBook(program, env, '翻页.pdf', book);
check(imported.ok?.chapters === 1, `the PDF is imported (${JSON.stringify(imported)})`);

const window = await openWindow(program, { env, x }, check);
const { app, log } = window;

// Whether a fifth of the reading pane or more is near `rgb`.
const paneShows = (want) => {
  const [, , w, h] = READING_PANE;
  let count = 0;
  for (const { count: n, rgb } of colours(x, screenshot, window, READING_PANE))
    if (rgb.every((v, i) => Math.abs(v - want[i]) < 60)) count += n;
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

const opened = await openBookChapter(x, screenshot, window, check, () => showsPage(1, 16));
check(opened, 'the PDF opens at its blue first page');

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
