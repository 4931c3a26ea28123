// Article export from the settings screen through the web host in headless
// Chromium. A page is never handed a path, so the browser downloads the
// archive; with the save dialog answered for it (as the desktop host would),
// the chosen scope and format reach the archive, read back by Python's zipfile.
// Usage: node export_web.mjs <tessaloom>
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const WAIT = { timeout: 30000 };
const readZip = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'zip', 'read_zip.py');

const titles = ['第一篇', '第二篇', '第三篇'];
const server = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(`<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>导出测试</title>
<link>${base}/</link><description>d</description>
${titles.map((t, i) => `<item><title>${t}</title><link>${base}/a/${i}</link><guid>${base}/a/${i}</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 1, 0, i)).toUTCString()}</pubDate><description>正文 ${i}</description></item>`).join('\n')}
</channel></rss>`);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const out = mkdtempSync(join(tmpdir(), 'tl-export-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
const names = (path) => JSON.parse(execFileSync('python3', [readZip, '--names', path]).toString());

const data = dataDir();
// The page's download is written under the cache folder first.
const cache = mkdtempSync(join(tmpdir(), 'tl-cache-'));
process.on('exit', () => rmSync(cache, { recursive: true, force: true }));
const app = await startProgram(program, data, { env: { XDG_CACHE_HOME: cache } });
const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(30000);
try {
  await page.goto(app.url);
  const added = await command(page, 'add_feed', { url: `${base}/feed.xml`, folderId: null });
  check(added.ok !== undefined, `the feed is added: ${JSON.stringify(added.err)}`);
  const fetched = await command(page, 'refresh_feed_cmd', { feedId: added.ok?.id ?? 0 });
  check(String(fetched.ok).startsWith('fetched:3'), `its articles are fetched: ${JSON.stringify(fetched)}`);
  const listed = (await command(page, 'list_articles', { scope: {}, limit: 10, offset: 0 })).ok ?? [];
  const second = listed.find((a) => a.title === '第二篇');
  check((await command(page, 'set_starred', { articleId: second?.id ?? 0, starred: true })).ok === null, 'one article is starred');

  await page.getByRole('button', { name: '设置' }).click();
  const section = page.locator('section[aria-labelledby="settings-export"]');
  const exportButton = section.getByRole('button', { name: '导出文章…' });
  // A page has no save dialog: the browser downloads the archive, which leaves no copy behind.
  await section.locator('#export-scope').selectOption('starred');
  await section.locator('#export-format').selectOption('html');
  const [download] = await Promise.all([page.waitForEvent('download', WAIT), exportButton.click()]);
  const downloaded = join(out, 'downloaded.zip');
  await download.saveAs(downloaded);
  check(download.suggestedFilename() === 'starred-articles.zip', `the download is named (${download.suggestedFilename()})`);
  const got = names(downloaded);
  check(got.length === 1 && got[0].endsWith('.html') && got[0].includes('第二篇'),
    `the downloaded archive holds the starred article as HTML (${JSON.stringify(got)})`);
  await ok('the screen confirms the download')(
    section.getByRole('status').filter({ hasText: '已下载 starred-articles.zip（1 篇文章）' }).waitFor(WAIT));
  const leftover = () => readdirSync(cache, { recursive: true }).filter((n) => String(n).endsWith('.zip'));
  // The host removes its file once the last byte is sent, which may be just after the browser has it.
  await eventually(async () => leftover().length === 0, { timeout: 10000 }).catch(() => {});
  check(leftover().length === 0, `no archive is left in the cache (${JSON.stringify(leftover())})`);

  // From here the save dialog answers with a path, as the desktop's does (the page asks
  // for the command by its encoded name).
  let chosen = null;
  await page.route('**/__cmd/shell%3Adialog_save', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: chosen }) }));

  chosen = join(out, 'starred.zip');
  await section.locator('#export-scope').selectOption('starred');
  await section.locator('#export-format').selectOption('html');
  await exportButton.click();
  await ok('the starred export is confirmed with its count and path')(
    section.getByRole('status').filter({ hasText: `已导出 1 篇文章到 ${chosen}` }).waitFor(WAIT));
  const starred = existsSync(chosen) ? names(chosen) : [];
  check(starred.length === 1 && starred[0].endsWith('.html') && starred[0].includes('第二篇'),
    `the archive holds the starred article as HTML (${JSON.stringify(starred)})`);

  chosen = join(out, 'all.zip');
  await section.locator('#export-scope').selectOption('all');
  await section.locator('#export-format').selectOption('markdown');
  await exportButton.click();
  await ok('the whole export is confirmed')(
    section.getByRole('status').filter({ hasText: `已导出 3 篇文章到 ${chosen}` }).waitFor(WAIT));
  const all = existsSync(chosen) ? names(chosen) : [];
  check(all.length === 3 && all.every((n) => n.endsWith('.md')), `the archive holds every article as Markdown (${JSON.stringify(all)})`);

  chosen = join(out, 'missing', 'x.zip');
  await exportButton.click();
  await ok('a failed write shows the backend\'s text')(
    section.getByRole('alert').filter({ hasText: 'IO 错误: No such file or directory' }).waitFor(WAIT)).then(async (shown) => {
    if (!shown) console.error(`the section reads: ${await section.innerText()}`);
  });
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
  await app.stop();
  server.close();
}
finish();
