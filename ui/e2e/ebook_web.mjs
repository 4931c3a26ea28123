// E-book import through the web host in headless Chromium: a book picked in
// the import dialog's file input is uploaded as bytes, the dialog shows progress
// and then the result (or the backend's text), the book stands on the
// bookshelf with its cover, its chapter opens, and a chapter's picture loads
// through the ebook scheme.
// Usage: node ebook_web.mjs <tessaloom>
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { deflateSync } from 'node:zlib';
import { command, databasePath, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

// An optional second argument: a directory for a screenshot of the bookshelf.
const [program, shots] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const WAIT = { timeout: 30000 };
const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'ebooks', 'import');

// A PDF as far as the import can tell, and a small PNG for the cover.
const pdf = Buffer.concat([Buffer.from('%PDF-1.4\n'), Buffer.alloc(4000, 'x')]);
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height, 0x7f);
  for (let y = 0; y < height; y++) rows[y * (width * 3 + 1)] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

const data = dataDir();
const app = await startProgram(program, data);
const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(30000);
const tree = page.getByRole('tree', { name: '订阅源' });
const list = page.getByRole('listbox', { name: '文章' });
const reader = page.getByRole('region', { name: '阅读' });
const dialog = page.getByRole('dialog', { name: '导入电子书' });

// The first picture of the open chapter once it has loaded (or the last look).
async function chapterPicture() {
  const picture = reader.locator('.reader-body img').first();
  await picture.waitFor(WAIT);
  return eventually(() => picture.evaluate((img) => ({ src: img.src, width: img.naturalWidth })),
    { accept: (s) => s.width > 0 }).catch((e) => e.last);
}

// Picks `file` in the import dialog; resolves once the dialog shows an outcome.
async function importThroughDialog(file) {
  if (!(await dialog.isVisible())) await page.getByRole('button', { name: '导入电子书' }).click();
  await dialog.getByLabel('电子书文件').setInputFiles(file);
  await dialog.locator('[role="status"]:not([aria-label]), [role="alert"]').first().waitFor(WAIT);
  return dialog.locator('[role="status"]:not([aria-label]), [role="alert"]').first().innerText();
}

try {
  await page.goto(app.url);
  await tree.waitFor(WAIT);
  check(await tree.getByRole('treeitem').filter({ hasText: '书架' }).count() === 0, 'no bookshelf before the first book');

  // The command is held until the dialog has shown its progress.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/__cmd/import_ebook_upload', async (route) => {
    await held;
    await route.continue();
  });
  await page.getByRole('button', { name: '导入电子书' }).click();
  await dialog.getByLabel('电子书文件').setInputFiles({ name: '旅行手册.pdf', mimeType: 'application/pdf', buffer: pdf });
  await ok('the dialog shows progress while the import runs')(
    dialog.getByRole('status', { name: '导入进度' }).filter({ hasText: '正在导入 旅行手册.pdf' }).waitFor(WAIT));
  check(await dialog.getByRole('button', { name: '选择文件…' }).isDisabled(), 'a second pick waits for the first');
  release();
  await ok('the result names the book and its chapters')(
    dialog.getByRole('status').filter({ hasText: '已导入《旅行手册》，共 1 章' }).waitFor(WAIT));
  await page.unroute('**/__cmd/import_ebook_upload');

  const again = await importThroughDialog({ name: '旅行手册.pdf', mimeType: 'application/pdf', buffer: pdf });
  check(again === '《旅行手册》已导入过，未重复导入', `the same file again is already imported (${again})`);
  const refused = await importThroughDialog({ name: 'x.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(64) });
  check(refused === '电子书导入失败: 不支持的电子书格式: x.bin', `a refusal shows the backend's text (${refused})`);
  await dialog.getByRole('button', { name: '关闭' }).click();

  // The cover, set as the bookshelf command sets it, becomes the feed's icon.
  const books = (await command(page, 'list_books')).ok ?? [];
  const book = books.find((b) => b.title === '旅行手册');
  check(book !== undefined, `the book is listed (${JSON.stringify(books.map((b) => b.title))})`);
  const covered = await command(page, 'set_book_cover', { feedId: book?.id ?? 0, dataBase64: png(30, 40).toString('base64') });
  check(covered.ok === null, `the cover is stored (${JSON.stringify(covered.err)})`);
  // A chapter whose markup names a book file as the readers write it, under
  // the stored origin: the page must move it to this host's ebook origin.
  const hash = book?.url.split('/').pop() ?? '';
  execFileSync('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO articles (feed_id, guid, link, title, content_html, content_text, summary, read, created_at)"
           " VALUES (?, ?, ?, '插图', ?, '插图', '插图', 1, 0)",
           (int(sys.argv[2]), sys.argv[3], sys.argv[3], sys.argv[4]))
db.commit()
`, databasePath(data), String(book?.id ?? 0), `${book?.url}#c1`,
  `<p>图：</p><img src="http://ebook.localhost/${hash}/cover.jpg" alt="插图">`]);
  await page.reload();
  const shelf = tree.getByRole('treeitem').filter({ hasText: '书架' });
  await ok('the sidebar has a bookshelf')(shelf.waitFor(WAIT));
  const bookItem = tree.getByRole('treeitem').filter({ hasText: '旅行手册' });
  await ok('the book stands on it')(bookItem.waitFor(WAIT));
  const cover = bookItem.getByRole('img', { name: '封面' });
  await ok('with its cover')(cover.waitFor(WAIT));
  const coverState = await cover.evaluate(async (img) => {
    await img.decode().catch(() => {});
    return { src: img.getAttribute('src') ?? '', width: img.naturalWidth };
  });
  check(coverState.src.startsWith('data:image/jpeg;base64,') && coverState.width > 0,
    `the cover is the feed's icon and shows (${coverState.src.slice(0, 30)}, ${coverState.width})`);

  // The book's own files load from the page through the ebook scheme.
  const fileWidth = await page.evaluate(async (h) => {
    const origins = await (await fetch('/__cmd/shell%3Ascheme_origins', { method: 'POST', body: '{}' })).json();
    const img = new Image();
    img.src = `${origins.ok.ebook}/${h}/cover.jpg`;
    await img.decode().catch(() => {});
    return img.naturalWidth;
  }, hash);
  check(fileWidth > 0, `cover.jpg loads through the ebook scheme (${fileWidth})`);

  await bookItem.click();
  await ok('the list is titled with the book')(page.getByRole('heading', { name: '旅行手册' }).first().waitFor(WAIT));
  await ok('its chapter is listed')(list.getByRole('option').first().waitFor(WAIT));
  const row = (title) => list.getByRole('option').filter({ has: page.locator('.row-title', { hasText: new RegExp(`^${title}$`) }) });
  await row('旅行手册').click();
  await ok('the chapter opens in the reader')(
    reader.getByRole('heading', { level: 1, name: '旅行手册' }).waitFor(WAIT));
  await row('插图').click();
  const picture = await chapterPicture();
  check(picture?.width > 0 && picture.src.includes('/__scheme/ebook/'),
    `a chapter's picture loads through this host's ebook origin (${JSON.stringify(picture)})`);

  // A picture inside an EPUB chapter, rewritten by the reader to the book's files.
  await page.getByRole('button', { name: '导入电子书' }).click();
  const epub = await importThroughDialog(join(fixtures, 'with_image.epub'));
  await dialog.getByRole('button', { name: '关闭' }).click();
  check(/^已导入《插图小书》/.test(epub), `the EPUB book is imported (${epub})`);
  await tree.getByRole('treeitem').filter({ hasText: '插图小书' }).click();
  const withPicture = list.getByRole('option').filter({ hasText: '第一章' });
  await ok('the chapter with the picture is listed')(withPicture.waitFor(WAIT));
  // The list may be read again once the sidebar knows the feed is a book (the
  // order turns then): wait for both chapters, then check their order.
  const order = await eventually(() => list.getByRole('option').locator('.row-title').allTextContents(),
    { accept: (o) => o.includes('第一章 图') && o.includes('第二章 字') }).catch((e) => e.last ?? []);
  check(order.indexOf('第一章 图') >= 0 && order.indexOf('第一章 图') < order.indexOf('第二章 字'),
    `a book lists its chapters in reading order (${order.join(' | ')})`);
  await withPicture.click();
  const shown = await chapterPicture();
  check(shown?.width > 0 && shown.src.includes(`/__scheme/ebook/`),
    `the picture loads through this host's ebook origin (${JSON.stringify(shown)})`);
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'bookshelf.png') });
  }
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
  await app.stop();
}
finish();
