// The GTK file chooser of the desktop host under Xvfb, used as a person does:
// 导入电子书 → 选择文件… → Ctrl+L → a path → Enter. The book is imported, and
// GTK reports no widget handed an event after it was taken down (the
// chooser freed from inside the Enter that answered it).
// Usage: node file_chooser_gtk.mjs <tessaloom>
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { findWindow, openWindow, sleep, startDesktop, tally } from '../../support/desktop.mjs';
import { dataDir, databasePath, pdfOf } from '../../../ui/e2e/reader_support.mjs';

const [program] = process.argv.slice(2);
const results = tally();
const { check } = results;
const data = dataDir();
// An ASCII name: xdotool types it into the location entry.
const book = join(data, 'chosen-book.pdf');
writeFileSync(book, pdfOf([[0, 0, 1]]));
const { env, x } = await startDesktop({ XDG_DATA_HOME: data });

const { app, exited, log, left, top } = await openWindow(program, { env, x }, check);

// The sidebar's 导入电子书 button opens the page's dialog, whose first button
// is 关闭 and the next 选择文件…; a page still settling may miss the first click.
let chooser = '';
for (let attempt = 0; attempt < 5 && !chooser; attempt++) {
  x('xdotool', 'key', 'Escape');
  x('xdotool', 'mousemove', String(left + 180), String(top + 60), 'click', '1');
  await sleep(300);
  x('xdotool', 'key', 'Tab', 'Return');
  chooser = await findWindow(x, { name: '^导入电子书$', tries: 30 });
}
check(chooser !== '', 'the GTK chooser opened');

if (chooser) {
  x('xdotool', 'windowactivate', '--sync', chooser);
  x('xdotool', 'key', 'ctrl+l');
  x('xdotool', 'type', '--delay', '5', book);
  // An inline completion of the typed name may take the first Enter.
  const shown = () => {
    try {
      return x('xdotool', 'search', '--onlyvisible', '--name', '^导入电子书$').trim() !== '';
    } catch {
      return false;
    }
  };
  for (let press = 0; press < 3 && shown(); press++) {
    x('xdotool', 'key', 'Return');
    for (let i = 0; i < 25 && shown(); i++) await sleep(100);
  }
  check(!shown(), 'Enter answers the chooser');
  // The import is the signal that the Enter was handled to its end.
  const books = () => {
    try {
      // The announcement feed, and the book.
      return Number(execFileSync('sqlite3', [databasePath(data), 'SELECT count(*) FROM feeds'], { encoding: 'utf8' }).trim());
    } catch {
      return 0;
    }
  };
  let imported = false;
  for (let i = 0; i < 150 && !imported; i++) {
    if (i) await sleep(200);
    imported = books() === 2;
  }
  check(imported, 'the chosen book is imported');
}

app.kill();
await exited;
check(!/Gtk-CRITICAL/.test(log()), `GTK reports nothing critical (${log().match(/.*Gtk-CRITICAL.*/)?.[0]})`);
if (results.failures) console.error(log());
results.finish();
