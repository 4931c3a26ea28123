// The full-text index's lag in headless Chromium through the web host: a pass's articles are
// taken in by the indexer behind it within moments; a feed refreshed on its own leaves its new
// articles outside the index and the search box says how many. A search, by a short word (which
// never uses the index) or a long one, finds them without waiting for the index and sets the
// indexer on them; the page then follows the count down and the line goes without another
// search: it never stays beside the results with a count the store no longer holds.
// Usage: node search_index_web.mjs <tessaloom> <screenshot directory>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { command, eventually, openReader, serve, tally } from './reader_support.mjs';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();

let base = '';
let count = 3;
const server = await serve((req, res) => {
  if (new URL(req.url, base).pathname !== '/lag.xml') {
    res.writeHead(404);
    res.end();
    return;
  }
  const items = [];
  for (let i = 1; i <= count; i++) {
    items.push(`<item><title>第${i}篇</title><link>${base}/lag/${i}</link><guid>${base}/lag/${i}</guid>`
      + `<description>正文 ${i}：望远镜${i}号拍到了彗星</description></item>`);
  }
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(`<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>索引源</title>`
    + `<link>${base}/</link><description>d</description>${items.join('')}</channel></rss>`);
});
base = server.base;

const session = await openReader(program);
const { app, browser, page } = session;
const call = (name, args) => command(page, name, args);
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
try {
  await page.goto(app.url);
  await ok('the tree appears')(page.getByRole('tree', { name: '订阅源' }).waitFor());
  for (const f of (await call('list_feeds')).ok.filter((f) => f.is_system))
    await call('set_feed_muted', { feedId: f.id, muted: true });

  const feed = (await call('add_feed', { url: `${base}/lag.xml`, folderId: null })).ok;
  check(feed?.id > 0, 'the feed is subscribed');
  // A pass nudges the indexer, which catches up behind it; a single feed's refresh leaves the
  // index behind.
  check((await call('refresh_all')).ok?.total === 1, 'a pass ran');
  await ok('the indexer takes in what the pass stored')(eventually(
    async () => (await call('get_search_index_status')).ok?.pending, { timeout: 10000, accept: (n) => n === 0 }));
  const box = page.getByRole('searchbox', { name: '搜索' });
  const note = page.getByText(/全文索引还有 \d+ 篇新文章待收入/);
  // Every state the page shows from here on: the note beside the results, with its count.
  await page.evaluate(() => {
    window.__beside = [];
    window.__slow = 0;
    const look = () => {
      const text = document.body.textContent ?? '';
      const lag = /全文索引还有 (\d+) 篇新文章待收入/.exec(text);
      if (lag && /找到 \d+ 篇/.test(text)) window.__beside.push(Number(lag[1]));
      if (text.includes('会稍慢')) window.__slow++;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // Two rounds, each starting with two articles waiting: a short word, then a long one.
  for (const [round, items, query] of [['short', 5, '5号'], ['long', 7, '望远镜7号']]) {
    count = items;
    const status = (await call('refresh_feed_cmd', { feedId: feed.id })).ok;
    check(status === 'fetched:2', `[${round}] the feed brought two articles (${status})`);
    check((await call('get_search_index_status')).ok?.pending === 2, `[${round}] two articles wait for the index`);
    await box.fill('');
    await box.blur();
    await box.focus();
    await ok(`[${round}] the search box tells that two articles wait`)(
      page.getByText('全文索引还有 2 篇新文章待收入').waitFor({ timeout: 20000 }));
    if (round === 'short') await page.screenshot({ path: join(shots, 'search_index_lag.png') });
    await page.evaluate(() => { window.__beside = []; });
    await box.fill(query);
    await box.press('Enter');
    await ok(`[${round}] the search finds the article the index has not taken in`)(
      page.getByText('找到 1 篇').waitFor({ timeout: 20000 }));
    check(await page.getByText(`第${items}篇`).count() > 0, `[${round}] the hit is the newest article`);
    await ok(`[${round}] the line follows the indexer down and goes without another search`)(
      note.waitFor({ state: 'detached', timeout: 20000 }));
    check((await call('get_search_index_status')).ok?.pending === 0, `[${round}] nothing waits for the index`);
    const beside = await page.evaluate(() => window.__beside);
    check(beside.every((n) => n <= 2), `[${round}] beside the results the count never grew (${beside})`);
    check(await page.getByText('找到 1 篇').count() === 1, `[${round}] the results stay`);
  }
  check(await page.evaluate(() => window.__slow) === 0, 'the line never says that a search will be slow');
} catch (e) {
  check(false, `the run ended early: ${e.message.split('\n')[0]}`);
} finally {
  await session.close();
  await server.close();
}
finish();
