// Backup and restore through the real program and its settings screen in
// headless Chromium: a profile with a feed, its articles, a book and saved
// interface preferences is exported (a download streamed by the web host),
// changed, imported by a typed path (the screen shows the restart-to-restore
// state and can cancel) and then by the file picker (an upload with
// progress), and "立即重启" restarts the program in place: the same tab says
// it is restarting, reloads itself, the process keeps its name, and every row,
// book file and preference is back, and nothing waits.
// Usage: node backup_web.mjs <tessaloom>
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, dataDir, eventually, launch, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const WAIT = { timeout: 30000 };
const here = dirname(fileURLToPath(import.meta.url));
const readZip = join(here, '..', '..', 'tests', 'fixtures', 'zip', 'read_zip.py');
const epub = readFileSync(join(here, '..', '..', 'tests', 'fixtures', 'ebooks', 'import', 'with_image.epub'));

const server = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(`<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>备份测试</title>
<link>${base}/</link><description>d</description>
${[0, 1].map((i) => `<item><title>文章 ${i}</title><link>${base}/a/${i}</link><guid>${base}/a/${i}</guid>
<description>正文 ${i}</description></item>`).join('\n')}</channel></rss>`);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

// One address for both runs, so the page keeps its origin and its local storage.
const port = await new Promise((resolve) => {
  const s = createNetServer().listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});

const data = dataDir();
const cache = dataDir();
const out = mkdtempSync(join(tmpdir(), 'tl-backup-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
const profile = join(data, 'com.velthorn.app');

async function start() {
  const env = { ...process.env, XDG_DATA_HOME: data, XDG_CACHE_HOME: cache, NO_PROXY: '*' };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy', 'DISPLAY', 'WAYLAND_DISPLAY'])
    delete env[name];
  const child = spawn(program, ['--host', 'web', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => child.exitCode === null && child.kill());
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let text = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error(`the program ended with ${code} before its address`)));
  });
  return { url, pid: child.pid, stop: async () => { child.kill(); await exited; } };
}

function tree(dir) {
  if (!existsSync(dir)) return [];
  const files = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else files.push(`${relative(dir, p)}:${readFileSync(p).toString('base64')}`);
    }
  };
  walk(dir);
  return files.sort();
}

const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(30000);
let app = await start();
try {
  await page.goto(app.url);
  const added = await command(page, 'add_feed', { url: `${base}/feed.xml`, folderId: null });
  check(added.ok !== undefined, `the feed is added: ${JSON.stringify(added.err)}`);
  await command(page, 'refresh_feed_cmd', { feedId: added.ok?.id ?? 0 });
  const book = await command(page, 'import_ebook_bytes',
    { name: '图文.epub', dataBase64: epub.toString('base64'), folderId: null });
  check(book.ok !== undefined, `the book is imported: ${JSON.stringify(book.err)}`);
  const rows = async () => JSON.stringify({
    feeds: ((await command(page, 'list_feeds')).ok ?? []).map((f) => [f.id, f.url, f.title]),
    articles: ((await command(page, 'list_articles', { scope: {}, limit: 100, offset: 0 })).ok ?? [])
      .map((a) => [a.id, a.title]).sort(),
  });
  const before = await rows();
  const books = tree(join(profile, 'ebooks'));
  check(books.length > 0, `the book left files under ebooks (${books.length})`);
  await page.evaluate(() => {
    localStorage.setItem('tl-theme', 'dark');
    localStorage.setItem('tl-ai-lang', '日本語');
  });
  await page.reload();

  // Export: the web host downloads the prepared file.
  await page.getByRole('button', { name: '设置' }).click();
  const section = page.locator('section[aria-labelledby="settings-backup"]');
  await ok('the screen says sealed secrets may have to be entered again')(
    section.getByText('需要重新填写这些密码和密钥').waitFor(WAIT));
  const hint = await section.locator('.settings-hint').first().textContent();
  check(!/[，；。] /.test(hint) && hint.includes('代理地址中的用户名和密码不写入备份'),
    `the backup text says the proxy password stays out, with no stray space (${hint})`);
  const [download] = await Promise.all([
    page.waitForEvent('download', WAIT),
    section.getByRole('button', { name: '导出备份…' }).click(),
  ]);
  const archive = join(out, 'library.tlbackup');
  await download.saveAs(archive);
  const names = JSON.parse(execFileSync('python3', [readZip, '--names', archive]).toString());
  check(names[0] === 'manifest.json' && names[1] === 'data.db' && names.at(-1) === 'localstorage.json' &&
    names.some((n) => n.startsWith('ebooks/')), `the archive holds the library (${JSON.stringify(names)})`);
  check(await eventually(() => !existsSync(join(cache, 'com.velthorn.app', 'tessaloom-export.tlbackup')))
    .then(() => true, () => false), 'the prepared file is gone once the page has it');
  const offered = await command(page, 'take_backup_export');
  check(offered.err !== undefined, `the export is handed over once (${JSON.stringify(offered)})`);

  // Change the library, then stage the archive.
  await command(page, 'remove_feed', { feedId: added.ok?.id ?? 0 });
  await page.evaluate(() => localStorage.setItem('tl-theme', 'light'));
  const input = section.locator('#backup-import-path');
  await input.fill(archive);
  await section.getByRole('button', { name: '校验并恢复' }).click();
  const waiting = section.locator('#backup-pending');
  await ok('the screen shows the restore waiting for a restart')(
    waiting.filter({ hasText: '将在下次启动时替换当前数据' }).waitFor(WAIT));
  check((await command(page, 'backup_status')).ok?.pending === true, 'backup_status says pending');
  await waiting.getByRole('button', { name: '取消恢复' }).click();
  await ok('cancelling says the data stay')(section.getByRole('status').filter({ hasText: '已取消恢复' }).waitFor(WAIT));
  check((await command(page, 'backup_status')).ok?.pending === false, 'nothing waits after cancelling');
  // The browser's file picker: the archive goes up as bytes.
  await section.getByLabel('备份文件', { exact: true }).setInputFiles(archive);
  await waiting.waitFor(WAIT);
  const busy = await command(page, 'import_backup', { path: archive });
  check(String(busy.err).includes('已有待恢复备份'), `a second import is refused (${JSON.stringify(busy)})`);
  check(readdirSync(join(cache, 'com.velthorn.app', 'uploads')).length === 0, 'the upload is gone once staged');
  const restartBox = await waiting.getByRole('button', { name: '立即重启' }).boundingBox();
  const cancelBox = await waiting.getByRole('button', { name: '取消恢复' }).boundingBox();
  check(restartBox && cancelBox && cancelBox.x - (restartBox.x + restartBox.width) >= 6,
    `the two buttons stand apart (${JSON.stringify([restartBox, cancelBox])})`);

  // The program restarts in place and applies the restore before its store
  // opens; the same tab keeps its session and loads itself anew.
  const reloaded = page.waitForEvent('framenavigated', { timeout: 60000 });
  await waiting.getByRole('button', { name: '立即重启' }).click();
  await ok('the tab says the program is restarting')(
    section.locator('#backup-restarting').filter({ hasText: '正在重启' }).waitFor(WAIT));
  await reloaded;
  await page.locator('.shell').waitFor(WAIT);
  // The same process runs on under the program's own name, not the name of the link it was started through.
  const comm = readFileSync(`/proc/${app.pid}/comm`, 'utf8').trim();
  check(comm === basename(program).slice(0, 15), `the restarted process keeps its name (${comm})`);
  check(await rows() === before, `every row is back (${await rows()} vs ${before})`);
  check(JSON.stringify(tree(join(profile, 'ebooks'))) === JSON.stringify(books), 'every book file is back');
  const storage = await page.evaluate(() => [localStorage.getItem('tl-theme'), localStorage.getItem('tl-ai-lang')]);
  check(storage[0] === 'dark' && storage[1] === '日本語', `the saved preferences are back (${JSON.stringify(storage)})`);
  check((await command(page, 'pending_localstorage')).ok === null, 'the hand-back was confirmed');
  check((await command(page, 'backup_status')).ok?.pending === false, 'backup_status is false after the restart');
  await page.getByRole('button', { name: '设置' }).click();
  await ok('the screen says the preferences came back')(
    section.getByRole('status').filter({ hasText: '已从备份恢复界面设置' }).waitFor(WAIT));
  check(existsSync(join(profile, '.tlbackup-previous', 'velthorn.db')), 'the old database waits in .tlbackup-previous');
  const bad = await command(page, 'export_backup', { path: join(profile, 'velthorn.db'), includeEbooks: false });
  check(bad.err === '备份文件无效: 不能覆盖应用数据库或电子书资源', `the live database is never a target (${JSON.stringify(bad)})`);
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
  await app.stop();
  server.close();
}
finish();
