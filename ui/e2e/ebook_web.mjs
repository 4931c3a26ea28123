// E-book import through the web host in headless Chromium: a book picked in
// the import dialog's file input is uploaded as bytes, the dialog shows progress
// and then the result (or the backend's text), the book stands on the
// bookshelf with its cover, its chapter opens, and a chapter's picture loads
// through the ebook scheme. A PDF book's pages are drawn and turned, a page
// number outside the book is brought inside it with a word why; a book's
// menu edits its title, author, cover and bookshelf folder and deletes it;
// links inside a real EPUB lead to chapters and places, and outside ones to
// the opener, with the page never navigating away.
// Usage: node ebook_web.mjs <tessaloom>
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { deflateSync } from 'node:zlib';
import { command, databasePath, dataDir, eventually, launch, pdfOf, startProgram, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

// An optional second argument: a directory for a screenshot of the bookshelf.
const [program, shots] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const WAIT = { timeout: 30000 };
const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'ebooks', 'import');

const pdf = pdfOf([[0, 0, 1], [1, 0, 0]]);
const liveManual = '/usr/share/doc/live-manual/epub/live-manual.en.epub';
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
// pdf.js says so when its worker could not start under the page's policy.
const pdfWarnings = [];
page.on('console', (m) => /fake worker|worker-src|Content Security Policy/i.test(m.text()) && pdfWarnings.push(m.text()));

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
`, databasePath(data), String(book?.id ?? 0), `ebook://txt/${book?.url.split('/').pop()}#c1`,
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

  // The PDF itself, drawn page by page: the centre pixel is the page's colour.
  const pages = reader.getByRole('status', { name: '页数' });
  await ok('the PDF viewer counts the pages')(pages.filter({ hasText: '第 1 / 2 页' }).waitFor(WAIT));
  const centre = (n) => eventually(() => reader.locator(`canvas[data-page="${n}"]`).evaluate((c) => {
    const [r, g, b] = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return [r, g, b];
  }).catch(() => null)).catch((e) => e.last);
  const first = await centre(1);
  check(first?.[2] > 200 && first[0] < 60, `the first page is drawn blue (${first})`);
  check(!(await reader.getByRole('button', { name: '获取全文' }).isVisible())
    && !(await reader.getByRole('button', { name: '打开原文' }).isVisible()), 'a chapter offers no web page to fetch or open');
  await reader.getByRole('button', { name: '下一页' }).click();
  await ok('the next page is turned to')(pages.filter({ hasText: '第 2 / 2 页' }).waitFor(WAIT));
  const second = await centre(2);
  check(second?.[0] > 200 && second[2] < 60, `the second page is drawn red (${second})`);
  check(await reader.getByRole('button', { name: '下一页' }).isDisabled(), 'the last page has no next page');
  // A page number outside the book is brought inside it, and the page says so; a number
  // typed but not sent does not stay in the box.
  const box = reader.getByRole('spinbutton', { name: '页码' });
  const note = reader.locator('#pdf-page-note');
  for (const [typed, want, said] of [['9999', 2, '共 2 页，已转到第 2 页'], ['0', 1, '页码从 1 开始，已转到第 1 页']]) {
    await box.fill(typed);
    await box.press('Enter');
    await ok(`${typed} turns to page ${want}`)(pages.filter({ hasText: `第 ${want} / 2 页` }).waitFor(WAIT));
    check(await box.inputValue() === String(want), `the box shows page ${want} for ${typed} (${await box.inputValue()})`);
    check(await note.textContent().catch(() => '') === said, `and the page tells why (${await note.textContent().catch(() => '')})`);
  }
  await box.fill('7');
  await box.evaluate((el) => el.blur());
  await ok('a number left unsent goes from the box')(eventually(async () => await box.inputValue() === '1', { timeout: 5000 }));
  await reader.getByRole('button', { name: '下一页' }).click();
  await ok('a page turned by its button clears the note')(note.waitFor({ state: 'detached', timeout: 5000 }));
  check(pdfWarnings.length === 0, `pdf.js runs its own worker under the page's policy (${pdfWarnings.join(' | ')})`);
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

  // The book's menu is the book's: nothing of a web feed's.
  const menu = page.getByRole('menu');
  const openMenu = async (title) => {
    await tree.getByRole('treeitem').filter({ hasText: title }).click({ button: 'right' });
    await menu.waitFor(WAIT);
  };
  await openMenu('插图小书');
  const labels = await menu.locator('[role^="menuitem"]').allInnerTexts();
  const has = (l) => labels.some((t) => t.includes(l));
  check(['编辑书名和作者…', '更换封面…', '（不放入文件夹）', '新建书架文件夹…', '删除图书…'].every(has)
    && !['刷新', '15 分钟', '抓取全文', '通过图片代理加载', '打开原文'].some(has),
    `the book's menu offers the book's commands only (${labels.join(' | ')})`);

  // Title and author.
  await menu.getByRole('menuitem', { name: '编辑书名和作者…' }).click();
  const meta = page.getByRole('dialog', { name: '编辑书名和作者' });
  await meta.getByLabel('书名').fill('插图小书（修订）');
  await meta.getByLabel('作者').fill('李四');
  await meta.getByRole('button', { name: '保存' }).click();
  await ok('the bookshelf shows the new title with its author')(tree.getByRole('treeitem')
    .filter({ hasText: '插图小书（修订）' }).locator('.tree-author', { hasText: '李四' }).waitFor(WAIT));
  const edited = ((await command(page, 'list_books')).ok ?? []).find((b) => b.title === '插图小书（修订）');
  check(edited?.author === '李四', `list_books has the new author (${edited?.author})`);

  // The cover, from an image file.
  const iconBefore = edited?.icon ?? null;
  await openMenu('插图小书（修订）');
  await menu.getByRole('menuitem', { name: '更换封面…' }).click();
  const coverDialog = page.getByRole('dialog', { name: '更换封面' });
  await coverDialog.getByLabel('封面图片').setInputFiles({ name: 'c.png', mimeType: 'image/png', buffer: png(60, 90) });
  await ok('the dialog closes once the cover is stored')(coverDialog.waitFor({ state: 'detached', timeout: 30000 }));
  const recovered = ((await command(page, 'list_books')).ok ?? []).find((b) => b.id === edited?.id);
  check(recovered?.icon?.startsWith('data:image/jpeg;base64,') && recovered.icon !== iconBefore,
    'the new cover is the book\'s icon');
  const shownCover = await eventually(() => tree.getByRole('treeitem').filter({ hasText: '插图小书（修订）' })
    .getByRole('img', { name: '封面' }).getAttribute('src').catch(() => null), { accept: (src) => src === recovered?.icon })
    .catch((e) => e.last);
  check(shownCover === recovered?.icon, 'the bookshelf shows the new cover');
  const refusedCover = await (async () => {
    await openMenu('插图小书（修订）');
    await menu.getByRole('menuitem', { name: '更换封面…' }).click();
    await coverDialog.getByLabel('封面图片').setInputFiles({ name: 'x.png', mimeType: 'image/png', buffer: Buffer.from('no image') });
    const alert = coverDialog.getByRole('alert');
    await alert.waitFor(WAIT);
    const text = await alert.innerText();
    await coverDialog.getByRole('button', { name: '取消' }).click();
    return text;
  })();
  check(refusedCover === '电子书导入失败: 图片解码失败', `a file that is no image is refused in the dialog (${refusedCover})`);

  // A bookshelf folder, made from the menu; the book moves into it and the
  // import dialog then offers it.
  await openMenu('插图小书（修订）');
  await menu.getByRole('menuitem', { name: '新建书架文件夹…' }).click();
  const shelfDialog = page.getByRole('dialog', { name: '新建书架文件夹' });
  await shelfDialog.getByLabel('名称').fill('图册');
  await shelfDialog.getByRole('button', { name: '保存' }).click();
  const shelfFolder = tree.getByRole('treeitem', { name: /图册/ });
  await ok('the bookshelf folder stands on the shelf')(shelfFolder.waitFor(WAIT));
  const inFolder = tree.locator('[role="treeitem"][aria-level="3"]').filter({ hasText: '插图小书（修订）' });
  await ok('the book is inside it')(inFolder.waitFor(WAIT));
  await page.getByRole('button', { name: '导入电子书' }).click();
  const choice = await dialog.getByLabel('书架文件夹').locator('option').allInnerTexts().catch(() => []);
  check(choice.includes('图册'), `the import dialog offers the bookshelf folder (${choice.join(' | ')})`);
  await dialog.getByRole('button', { name: '关闭' }).click();

  // Links inside a real book: to another chapter, to a place in one, to a
  // place in the same chapter, and outside.
  const outsideUrl = 'http://debian-live.alioth.debian.org/';
  // The opener's window never reaches the network: the test answers it.
  await page.context().route(`${outsideUrl}**`, (route) => route.fulfill({ body: 'outside' }));
  const manual = await importThroughDialog(liveManual);
  await dialog.getByRole('button', { name: '关闭' }).click();
  check(/^已导入/.test(manual), `the live manual is imported (${manual})`);
  const manualTitle = (((await command(page, 'list_books')).ok ?? []).find((b) => b.url.startsWith('ebook://epub/') && b.title !== '插图小书（修订）'))?.title ?? '';
  await tree.getByRole('treeitem').filter({ hasText: manualTitle }).click();
  const about = row('1\\. About this manual');
  await ok('the manual\'s chapter about itself is listed')(about.waitFor(WAIT));
  await about.click();
  const appUrl = page.url();
  const basics = reader.locator('.reader-body a', { hasText: /^\s*The Basics\s*$/ }).first();
  await ok('the chapter links to The Basics')(basics.waitFor(WAIT));
  await basics.click();
  const readerTitle = (name) => reader.locator('h1.reader-title', { hasText: name });
  await ok('the link opens that chapter')(readerTitle(/basics/i).waitFor(WAIT));
  check(page.url() === appUrl, `the page stays where it is (${page.url()})`);
  // A place further down the same chapter.
  const inView = (name) => eventually(() => reader.locator(`[data-tl-anchor="${name}"]`).first().evaluate((el) => {
    const box = el.closest('.reader').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return r.top >= box.top - 2 && r.top < box.bottom;
  }).catch(() => false)).catch(() => false);
  const local = reader.locator('.reader-body a[href*="#c"]', { hasText: 'webbooting' }).first();
  await ok('the chapter links to a place in itself')(local.waitFor(WAIT));
  await local.click();
  check(await inView('webbooting'), 'a link to a place in the chapter scrolls to it');
  // A place in another chapter: from the manual's table of contents.
  await row('Table of Contents').click();
  const deep = reader.locator('.reader-body a').filter({ hasText: /Customizing run time behaviours/i }).first();
  await ok('the contents link into another chapter')(deep.waitFor(WAIT));
  const deepHref = (await deep.getAttribute('href')) ?? '';
  const place = /#c\d+:(.+)$/.exec(deepHref)?.[1] ?? '';
  await deep.click();
  await ok('that chapter opens')(readerTitle(/run time behaviours/i).waitFor(WAIT));
  check(place === '' || (await inView(decodeURIComponent(place))), `and shows the place linked to (${deepHref})`);
  // Outside: a second window through the opener, this page unchanged.
  // The list draws only the rows near where it is scrolled: back to its start.
  await list.evaluate((el) => {
    let box = el;
    while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
    box?.scrollTo(0, 0);
  });
  await about.click();
  const outside = reader.locator(`.reader-body a[href="${outsideUrl}"]`).first();
  await ok('the chapter links outside')(outside.waitFor(WAIT));
  const [popup] = await Promise.all([page.context().waitForEvent('page', WAIT), outside.click()]);
  check(popup.url().startsWith(outsideUrl) && page.url() === appUrl,
    `an outside link opens apart from the program (${popup.url()})`);
  await popup.close();
  // The page still takes input after every link.
  await tree.getByRole('treeitem').filter({ hasText: '全部文章' }).click();
  await ok('the page still answers')(page.getByRole('heading', { name: '全部文章' }).first().waitFor(WAIT));

  // Deleting a book from its menu.
  await openMenu('旅行手册');
  await menu.getByRole('menuitem', { name: '删除图书…' }).click();
  await page.getByRole('dialog', { name: '删除图书' }).getByRole('button', { name: '删除' }).click();
  await ok('the deleted book leaves the bookshelf')(
    tree.getByRole('treeitem').filter({ hasText: '旅行手册' }).waitFor({ state: 'detached', timeout: 30000 }));
  const left = ((await command(page, 'list_books')).ok ?? []).map((b) => b.title);
  check(!left.includes('旅行手册'), `list_books no longer has it (${left.join(' | ')})`);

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
