// Space at the end of a book's chapter in the desktop window under Xvfb opens
// the book's next chapter. Chapters are stored read, so "the next unread
// article" would leave the book. The first chapter is one short line and the
// second a page of filled squares, so the reading pane's share of dark pixels
// tells which shows.
// Usage: node book_space_gtk.mjs <tessaloom> <screenshot.png>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findWindow, sleep, start, startDesktop, startPainting, tally, windowGeometry } from '../../support/desktop.mjs';

const [program, screenshot] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = mkdtempSync(join(tmpdir(), 'tl-data-'));
process.on('exit', () => rmSync(data, { recursive: true, force: true }));
const { env, x } = await startDesktop({ XDG_DATA_HOME: data });

const squares = Array.from({ length: 40 }, () => '■'.repeat(24)).join('\n');
const book = `第一章 开端\n短。\n第二章 方块\n${squares}\n`;

// The book goes in through the web host's commands before the window opens.
{
  const { DISPLAY, ...headless } = env;
  const web = start(program, ['--host', 'web'], { env: headless, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = String(await new Promise((r) => web.stdout.once('data', r))).trim();
  const entry = await fetch(address, { redirect: 'manual' });
  const cookie = (entry.headers.get('set-cookie') ?? '').split(';')[0];
  const call = (name, args) => fetch(new URL(`/__cmd/${name}`, address), {
    method: 'POST', headers: { cookie }, body: JSON.stringify(args) }).then((r) => r.json());
  const imported = await call('import_ebook_bytes',
    { name: 'fangkuai.txt', dataBase64: Buffer.from(book).toString('base64'), folderId: null });
  check(imported.ok?.chapters === 2, `the book is imported with two chapters (${JSON.stringify(imported)})`);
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
check(await painted, 'the first paint is reported');
// The reading pane, right of the sidebar and the list.
const PANE = [661, 36, 659, 700];

// The share of the reading pane's pixels that are dark (text).
const darkShare = () => {
  x('import', '-window', 'root', screenshot);
  const [x0, y0, w, h] = PANE;
  const histogram = x('convert', screenshot, '-crop', `${w}x${h}+${left + x0}+${top + y0}`, '+repage',
    '-depth', '8', '-format', '%c', 'histogram:info:-');
  let dark = 0;
  for (const m of histogram.matchAll(/(\d+): \((\d+),(\d+),(\d+)/g))
    if (Number(m[2]) + Number(m[3]) + Number(m[4]) < 300) dark += Number(m[1]);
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

// The book's row in the sidebar, under the bookshelf: once its title is drawn
// (dark pixels there), a click selects it and j opens its first chapter.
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
// The first chapter: a title and a line, a few per cent of the pane.
const FIRST = (s) => s > 0.001 && s < 0.05;
let first = 0;
for (let attempt = 0; attempt < 3 && !FIRST(first); attempt++) {
  x('xdotool', 'mousemove', String(left + 70), String(top + 285), 'click', '1');
  for (let tries = 0; tries < 3 && !FIRST(first); tries++) {
    x('xdotool', 'key', 'j');
    first = await waitShare(FIRST, 16);
  }
}
check(FIRST(first), `the first chapter opens (dark share ${first.toFixed(3)})`);

// A click on the pane takes the focus from the tree item, which keeps Space.
x('xdotool', 'mousemove', String(left + 990), String(top + 600), 'click', '1');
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
