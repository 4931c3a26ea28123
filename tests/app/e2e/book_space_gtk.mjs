// Space at the end of a book's chapter in the desktop window under Xvfb opens
// the book's next chapter. Chapters are stored read, so "the next unread
// article" would leave the book. The first chapter is one short line and the
// second a page of filled squares, so the reading pane's share of dark pixels
// tells which shows.
// Usage: node book_space_gtk.mjs <tessaloom> <screenshot.png>
import { READING_PANE, colours, importBook, openBookChapter, openWindow, sleep, startDesktop, tally } from '../../support/desktop.mjs';
import { dataDir } from '../../../ui/e2e/reader_support.mjs';

const [program, screenshot] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = dataDir();
const { env, x } = await startDesktop({ XDG_DATA_HOME: data });

const squares = Array.from({ length: 40 }, () => '■'.repeat(24)).join('\n');
const book = `第一章 开端\n短。\n第二章 方块\n${squares}\n`;

// The book goes in through the web host's commands before the window opens.
const imported = await importBook(program, env, 'fangkuai.txt', Buffer.from(book));
check(imported.ok?.chapters === 2, `the book is imported with two chapters (${JSON.stringify(imported)})`);

const window = await openWindow(program, { env, x }, check);
const { app, log } = window;

// The share of the reading pane's pixels that are dark (text).
const darkShare = () => {
  const [, , w, h] = READING_PANE;
  let dark = 0;
  for (const { count, rgb } of colours(x, screenshot, window, READING_PANE))
    if (rgb[0] + rgb[1] + rgb[2] < 300) dark += count;
  return dark / (w * h);
};
// Polls until `holds` of the dark share, or gives up; the last share read.
const waitShare = async (holds, tries = 40) => {
  let share = darkShare();
  for (let i = 1; i < tries && !holds(share); i++) {
    await sleep(250);
    share = darkShare();
  }
  return share;
};

// The first chapter: a title and a line, a few per cent of the pane.
const FIRST = (s) => s > 0.001 && s < 0.05;
let first = 0;
const opened = await openBookChapter(x, screenshot, window, check, async () => FIRST(first = await waitShare(FIRST, 16)));
check(opened, `the first chapter opens (dark share ${first.toFixed(3)})`);

// The squares fill many times the first chapter's share. A slow machine may
// show the turn after a later press.
const SECOND = (s) => s > Math.max(0.08, first * 4);
let second = first;
for (let press = 0; press < 3 && !SECOND(second); press++) {
  x('xdotool', 'key', 'space');
  second = await waitShare(SECOND, 12);
}
check(SECOND(second), `Space at the first chapter's end opens the second (dark share ${first.toFixed(3)} → ${second.toFixed(3)})`);

app.kill();
if (results.failures) console.error(log());
results.finish();
