// A PDF book's pages under the reader's paging keys, in headless Chromium
// through the web host: Space and PageDown page through each page and on to
// the next, PageUp and Shift+Space back, the arrows turn a page at once, and
// only past the last page does Space open the next unread article (of a feed
// served from 127.0.0.1).
// Usage: node pdf_keys_web.mjs <tessaloom>
import { openReader, pdfOf, serveFeed, subscribeMuted, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 30000 };
// Pages taller than the pane, so that each takes a few presses.
const PAGES = 3;
const book = pdfOf([[0, 0, 1], [1, 0, 0], [0, 1, 0]].slice(0, PAGES), { width: 200, height: 500 });

const server = await serveFeed('/feed.xml', () => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>别处的源</title><link>http://127.0.0.1/</link><description>d</description>
<item><title>别处的未读文章</title><link>http://127.0.0.1/a</link><guid>a</guid><description>&lt;p&gt;正文&lt;/p&gt;</description></item>
</channel></rss>`);

const reader = await openReader(program);
const { app, page, errors, call } = reader;
page.setDefaultTimeout(30000);
const tree = page.getByRole('tree', { name: '订阅源' });
const list = page.getByRole('listbox', { name: '文章' });
const pane = page.getByRole('region', { name: '阅读' });
const pages = pane.getByRole('status', { name: '页数' });
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);

// Where the reader is after a key: the open article's title and the PDF page.
const where = () => page.evaluate(() => ({
  title: document.querySelector('.reader h1')?.textContent ?? '',
  page: /第 (\d+) \//.exec(document.querySelector('[aria-label="页数"]')?.textContent ?? '')?.[1] ?? null,
  top: document.querySelector('.reader')?.scrollTop ?? -1,
}));
// Presses `key` until `done` holds of where the reader is (at most `most` times);
// gives every place passed on the way.
async function pressUntil(key, done, most = 12) {
  const seen = [await where()];
  for (let i = 0; i < most && !done(seen.at(-1)); i++) {
    const before = seen.at(-1);
    await page.keyboard.press(key);
    // Each press moves the pane or turns the page (or opens another article).
    await page.waitForFunction((b) => {
      const title = document.querySelector('.reader h1')?.textContent ?? '';
      const at = /第 (\d+) \//.exec(document.querySelector('[aria-label="页数"]')?.textContent ?? '')?.[1] ?? null;
      return title !== b.title || at !== b.page || document.querySelector('.reader')?.scrollTop !== b.top;
    }, before, WAIT).catch(() => {});
    // A smooth scroll may still be under way: wait until the pane stands still.
    await page.waitForFunction(() => new Promise((r) => {
      const el = document.querySelector('.reader');
      const a = el?.scrollTop;
      requestAnimationFrame(() => requestAnimationFrame(() => r(el?.scrollTop === a)));
    }), null, WAIT);
    seen.push(await where());
  }
  return seen;
}

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor(WAIT));
  const fetched = await subscribeMuted(page, `${server.base}/feed.xml`);
  check(/^fetched:1$/.test(fetched.ok ?? ''), `the other feed has its unread article (${JSON.stringify(fetched)})`);
  const imported = await call('import_ebook_bytes', { name: '翻页.pdf', dataBase64: book.toString('base64'), folderId: null });
  check(imported.ok?.chapters === 1, `the PDF is imported (${JSON.stringify(imported)})`);

  await page.reload();
  await tree.getByRole('treeitem').filter({ hasText: '翻页' }).click();
  await list.getByRole('option').first().click();
  await ok('the PDF opens at its first page')(pages.filter({ hasText: `第 1 / ${PAGES} 页` }).waitFor(WAIT));
  await pane.locator('canvas[data-page="1"]').waitFor(WAIT);

  await page.keyboard.press('ArrowRight');
  await ok('→ turns to the next page')(pages.filter({ hasText: `第 2 / ${PAGES} 页` }).waitFor(WAIT));
  await page.keyboard.press('ArrowLeft');
  await ok('← turns back')(pages.filter({ hasText: `第 1 / ${PAGES} 页` }).waitFor(WAIT));

  const down = await pressUntil('PageDown', (w) => w.page === '2');
  check(down.at(-1).page === '2' && down.filter((w) => w.page === '1').length > 1,
    `PageDown pages through page 1, then turns to page 2 (${JSON.stringify(down)})`);
  const up = await pressUntil('PageUp', (w) => w.page === '1');
  check(up.at(-1).page === '1', `PageUp turns back to page 1 (${JSON.stringify(up)})`);
  const back = await pressUntil('Shift+Space', (w) => w.top === 0);
  check(back.at(-1).top === 0 && back.every((w) => w.page === '1'), `Shift+Space pages up within the page (${JSON.stringify(back)})`);

  const space = await pressUntil('Space', (w) => w.title === '别处的未读文章', 30);
  const order = space.map((w) => w.page).filter((p) => p !== null);
  const left = space.findIndex((w) => w.title === '别处的未读文章');
  check(left > 0 && space[left - 1].page === String(PAGES),
    `Space leaves the book only after its last page (${JSON.stringify(space)})`);
  check(order.every((p, i) => i === 0 || Number(p) >= Number(order[i - 1])) && new Set(order).size === PAGES,
    `Space pages through every page in turn (${order})`);
  check(errors.length === 0, `no script errors (${errors.text()})`);
} catch (e) {
  check(false, `the walk ran to its end: ${e.stack}`);
} finally {
  await reader.close();
  await server.close();
}
finish();
