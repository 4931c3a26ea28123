// What the reader acts on is what it shows, in headless Chromium through the
// web host against a feed served from 127.0.0.1: with search results shown,
// Shift+A and the list's ✓✓ button mark those results and nothing behind
// them; a word more articles hold than a page of results is not counted as
// that page; Space at the end of a book's chapter opens its next chapter and
// marks nothing else read.
// Usage: node reader_shown_web.mjs <tessaloom>
import { openReader, serveFeed, subscribeMuted, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 30000 };

// 157 articles hold "madder"; five of them "crimson" too, four others "amber".
const MANY = 157;
const words = (i) => ['madder', ...(i < 5 ? ['crimson'] : i < 9 ? ['amber'] : [])].join(' ');
const server = await serveFeed('/feed.xml', () => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>染料</title><link>http://127.0.0.1/</link><description>d</description>
${Array.from({ length: MANY }, (_, i) => `<item><title>染料 ${i}</title><link>http://127.0.0.1/a/${i}</link><guid>a${i}</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 1, 0, i)).toUTCString()}</pubDate><description>&lt;p&gt;${words(i)} 第 ${i} 篇&lt;/p&gt;</description></item>`).join('\n')}
</channel></rss>`);

const reader = await openReader(program);
const { app, page, errors, call } = reader;
page.setDefaultTimeout(30000);
const tree = page.getByRole('tree', { name: '订阅源' });
const list = page.getByRole('listbox', { name: '文章' });
const box = page.getByRole('searchbox', { name: '搜索' });
const note = page.locator('.search-note[role="status"]').last();
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const unread = async () => (await call('count_scope_unread', { scope: {} })).ok;
const unreadIds = async () => ((await call('list_articles', { scope: { unread: true }, limit: 500, offset: 0 })).ok ?? [])
  .map((a) => a.id);

async function searchFor(word) {
  await box.fill(word);
  await box.press('Enter');
  await page.waitForFunction((w) => {
    const s = [...document.querySelectorAll('.search-note[role="status"]')].pop()?.textContent ?? '';
    return s.startsWith('找到') && document.querySelector('input[type="search"]')?.value === w;
  }, word, WAIT);
}

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor(WAIT));
  const fetched = await subscribeMuted(page, `${server.base}/feed.xml`);
  check(fetched.ok === `fetched:${MANY}`, `the feed's articles are fetched (${JSON.stringify(fetched)})`);
  await page.reload();
  await tree.getByRole('treeitem').filter({ hasText: '全部文章' }).click();

  // A page of 100 hits out of 157 says there are more, and how to narrow them.
  await searchFor('madder');
  const counted = await note.textContent();
  check(!/^找到 100 篇$/.test(counted) && counted.includes('超过 100') && counted.includes('缩小'),
    `the count does not state the page as the total (${counted})`);
  await searchFor('crimson');
  check(await note.textContent() === '找到 5 篇', `a small search is counted as it is (${await note.textContent()})`);

  // Marking all read while the results are shown marks the results only.
  for (const [way, word, hits, mark] of [
    ['Shift+A', 'crimson', 5, () => list.focus().then(() => page.keyboard.press('Shift+A'))],
    ['✓✓', 'amber', 4, () => page.getByRole('button', { name: '全部标为已读' }).click()],
  ]) {
    await searchFor(word);
    const results = (await call('search_articles', { query: word, scope: {} })).ok.map((r) => r.id);
    const before = await unreadIds();
    await mark();
    await ok(`${way}: the toast names the results`)(page.getByRole('status')
      .filter({ hasText: `已将搜索结果中的 ${hits} 篇标为已读` }).waitFor(WAIT));
    const after = await unreadIds();
    const gone = before.filter((id) => !after.includes(id));
    check(gone.length === hits && gone.every((id) => results.includes(id)),
      `${way} marks the ${hits} results and nothing else (${before.length} → ${after.length} unread)`);
    check(await list.locator('[role="option"].unread').count() === 0, `${way}: the results show read`);
  }
  await box.fill('');
  await ok('clearing the search brings the view back')(list.locator('[role="option"].unread').first().waitFor(WAIT));

  // A book of three chapters: Space at the end of the short first one turns to the second.
  const text = '《三章书》\n第一章 开端\n短短的第一章。\n第二章 展开\n第二章的正文。\n第三章 结尾\n第三章的正文。\n';
  const imported = await call('import_ebook_bytes',
    { name: 'sanzhang.txt', dataBase64: Buffer.from(text).toString('base64'), folderId: null });
  check(imported.ok?.chapters >= 3, `the book is imported (${JSON.stringify(imported)})`);
  await page.reload();
  await tree.getByRole('treeitem').filter({ hasText: 'sanzhang' }).click();
  await list.getByRole('option').filter({ hasText: '第一章' }).click();
  const title = page.locator('.reader h1');
  await ok('the first chapter opens')(title.filter({ hasText: '第一章' }).waitFor(WAIT));
  const before = await unread();
  // The key goes to the reading pane, not the list item that was clicked.
  await page.locator('.reader').click({ position: { x: 40, y: 200 } });
  await page.keyboard.press('Space');
  await ok('Space at the first chapter\'s end opens the second')(title.filter({ hasText: '第二章' }).waitFor(WAIT));
  check(await unread() === before, `nothing else was marked read (${before} → ${await unread()})`);
  check(errors.length === 0, `no script errors (${errors.text()})`);
} catch (e) {
  check(false, `the walk ran to its end: ${e.stack}`);
} finally {
  await reader.close();
  await server.close();
}
finish();
