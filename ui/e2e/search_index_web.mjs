// The full-text index's lag in headless Chromium through the web host: a pass's articles are
// taken in by the indexer behind it within moments; a feed refreshed on its own leaves its new
// articles outside the index; the search box says so, a full-text search
// still finds them (it takes them in first), and the note is gone when its
// results appear, never shown beside them.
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
  count = 5;
  const status = (await call('refresh_feed_cmd', { feedId: feed.id })).ok;
  check(status === 'fetched:2', `the feed brought two articles (${status})`);
  check((await call('get_search_index_status')).ok?.pending === 2, 'two articles wait for the index');

  const box = page.getByRole('searchbox', { name: '搜索' });
  await box.focus();
  const note = page.getByText('全文索引还有 2 篇新文章待收入，下次全文搜索会稍慢');
  await ok('the search box tells that the index lags')(note.waitFor({ timeout: 20000 }));
  await page.screenshot({ path: join(shots, 'search_index_lag.png') });
  await box.fill('望远镜5号');
  // Every state the page shows from here on: the results must never stand beside the note
  // of the lag the search has just worked off.
  await page.evaluate(() => {
    window.__beside = [];
    const look = () => {
      const text = document.body.textContent ?? '';
      if (text.includes('找到 1 篇') && text.includes('篇新文章待收入')) window.__beside.push(text.length);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await box.press('Enter');
  await ok('a full-text search finds an article the index had not taken in')(
    page.getByText('找到 1 篇').waitFor({ timeout: 20000 }));
  check(await note.count() === 0, 'the note is gone as the results appear');
  await ok('and stays gone once the index has caught up')(note.waitFor({ state: 'detached', timeout: 20000 }));
  const beside = await page.evaluate(() => window.__beside.length);
  check(beside === 0, `the results never stood beside the stale note (${beside} states)`);
  check((await call('get_search_index_status')).ok?.pending === 0, 'nothing waits for the index');
} catch (e) {
  check(false, `the run ended early: ${e.message.split('\n')[0]}`);
} finally {
  await session.close();
  await server.close();
}
finish();
