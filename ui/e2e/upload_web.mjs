// A book larger than any one message of the web host (66 MiB) picked in the
// import dialog's file input: it goes up as bytes with a progress bar, calls
// on the command socket answer while it goes, and the book is imported.
// Usage: node upload_web.mjs <tessaloom>
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { command, dataDir, launch, startProgram, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 60000 };

const dir = mkdtempSync(join(tmpdir(), 'tl-upload-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const book = join(dir, '大书.pdf');
const size = 66 << 20;
const bytes = Buffer.alloc(size, 'x');
bytes.write('%PDF-1.4\n', 0);
writeFileSync(book, bytes);

const data = dataDir();
const app = await startProgram(program, data);
const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(60000);
try {
  await page.goto(app.url);
  await page.locator('.shell').waitFor(WAIT);
  // Every status text the dialog shows, in order, whatever the pace.
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[role="dialog"] [role="status"]')) {
        const text = el.textContent ?? '';
        if (window.__seen.at(-1) !== text) window.__seen.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // Slow the upload so its progress can be watched (it is loopback otherwise).
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 20 << 20 });

  await page.getByRole('button', { name: '导入电子书' }).click();
  const dialog = page.getByRole('dialog', { name: '导入电子书' });
  await dialog.getByLabel('电子书文件').setInputFiles(book);
  const progress = dialog.getByRole('status', { name: '导入进度' });
  await progress.filter({ hasText: /正在上传 大书\.pdf… \d+%/ }).waitFor(WAIT);
  // A call on the page's command socket while the upload runs.
  const socketAnswer = await page.evaluate(async () => {
    const res = await fetch('/__events');
    const reader = res.body.getReader();
    let text = '';
    while (!text.includes('\n\n')) text += new TextDecoder().decode((await reader.read()).value);
    await reader.cancel();
    const hello = JSON.parse(text.split('data: ')[1].split('\n')[0]);
    if (!hello.socket) return 'no socket';
    return new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.hostname}:${hello.socket}/`);
      ws.onopen = () => ws.send('7\nlist_feeds\n{}');
      ws.onmessage = (e) => { resolve(e.data); ws.close(); };
      ws.onerror = () => resolve('socket error');
    });
  });
  check(socketAnswer.startsWith('7\n{"ok":'), `a socket call answers during the upload (${socketAnswer.slice(0, 80)})`);
  const during = await command(page, 'list_folders');
  check(during.ok !== undefined, `a fetched call answers during the upload (${JSON.stringify(during.err)})`);
  const stillUploading = await page.evaluate(() => window.__seen.at(-1) ?? '');
  check(stillUploading.includes('正在上传'), `both answered while the upload still ran (${stillUploading})`);
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  const result = dialog.getByRole('status').filter({ hasText: '已导入《大书》，共 1 章' });
  check(await result.waitFor(WAIT).then(() => true, () => false),
    `the book is imported (${await dialog.innerText().catch(() => '')})`);
  const seen = await page.evaluate(() => window.__seen);
  const percents = seen.map((t) => /正在上传 大书\.pdf… (\d+)%/.exec(t)?.[1]).filter(Boolean).map(Number);
  check(percents.length >= 2 && percents.every((p, i) => i === 0 || p >= percents[i - 1]) && percents[0] < 100,
    `the bar went up as the bytes went (${JSON.stringify(percents)})`);
  check(seen.some((t) => t.includes('正在导入 大书.pdf')), 'then the import itself is shown');
  const books = (await command(page, 'list_books')).ok ?? [];
  check(books.some((b) => b.title === '大书'), `the bookshelf lists it (${JSON.stringify(books.map((b) => b.title))})`);
  check(await page.getByRole('alert').count() === 0, 'no call failed');
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
  await app.stop();
}
finish();
