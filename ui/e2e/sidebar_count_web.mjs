// The sidebar's unread figures in headless Chromium through the web host: the
// "未读" entry counts the local feeds' unread articles of the last 24 hours,
// says so, and follows reading; "全部文章" counts every unread article.
// Usage: node sidebar_count_web.mjs <tessaloom>
import { eventually, openReader, serveFeed, subscribeAlone, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 30000 };
const HOUR = 3600000;

let base = '';
// Two articles of the last hours, two of three days ago, one without a date.
const items = [
  { title: '今天的第一篇', at: Date.now() - HOUR },
  { title: '今天的第二篇', at: Date.now() - 2 * HOUR },
  { title: '前天的第一篇', at: Date.now() - 72 * HOUR },
  { title: '前天的第二篇', at: Date.now() - 73 * HOUR },
  { title: '没有日期的一篇', at: null },
];
const server = await serveFeed('/feed.xml', () => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>时间源</title><link>${base}/</link><description>d</description>
${items.map((it, i) => `<item><title>${it.title}</title><link>${base}/p/${i}</link><guid>${base}/p/${i}</guid>
${it.at === null ? '' : `<pubDate>${new Date(it.at).toUTCString()}</pubDate>`}<description>正文 ${i}</description></item>`).join('\n')}
</channel></rss>`);
base = server.base;

const session = await openReader(program);
const { data, app, browser, page, errors } = session;
const scopes = [];
page.on('request', (r) => {
  if (r.url().endsWith('/__cmd/count_scope_unread')) scopes.push(JSON.parse(r.postData() ?? '{}').scope);
});
const tree = page.getByRole('tree', { name: '订阅源' });
const treeItem = (name) => tree.getByRole('treeitem').filter({ hasText: name }).first();
const countOf = (name) => treeItem(name).locator('.tree-count');
const shows = (name, n) => countOf(name).filter({ hasText: new RegExp(`^${n}$`) }).waitFor(WAIT);
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);

try {
  await page.goto(app.url);
  await tree.waitFor(WAIT);
  // The announcements stay out of the figures.
  await subscribeAlone(page, `${base}/feed.xml`);
  scopes.length = 0;
  await page.reload();
  await tree.waitFor(WAIT);
  await ok('the unread entry counts the two recent articles')(shows('未读', 2));
  await ok('the all entry counts all five')(shows('全部文章', 5));

  const asked = scopes.at(-1) ?? {};
  const cut = Math.floor(Date.now() / 1000) - 86400;
  check(asked.unread === true && asked.local_only === true && Math.abs(asked.since - cut) < 120
    && asked.feed_id === undefined && asked.account_id === undefined,
  `the count asks for the local unread articles of the last day (${JSON.stringify(scopes)})`);
  check(!scopes.some((s) => s && Object.keys(s).length === 0), 'nothing asks for the empty scope');

  const note = countOf('未读');
  check((await note.getAttribute('title')) === '本地订阅最近 24 小时内发布的未读文章',
    `the figure says what it covers (${await note.getAttribute('title')})`);
  check((await note.getAttribute('aria-label')).includes('最近 24 小时'), 'and says it to a screen reader');

  // Reading a recent article lowers both figures, an old one only the total.
  const rows = page.getByRole('listbox', { name: '文章' }).getByRole('option');
  await treeItem('全部文章').click();
  await ok('the list shows the five')(eventually(async () => (await rows.count()) === 5));
  await rows.filter({ hasText: '今天的第一篇' }).click();
  await ok('a recent article read lowers the unread figure')(shows('未读', 1));
  await ok('and the total')(shows('全部文章', 4));
  await rows.filter({ hasText: '前天的第一篇' }).click();
  await ok('an old article read lowers the total')(shows('全部文章', 3));
  check(await countOf('未读').textContent() === '1', 'but not the recent figure');
  // The backend agrees after a reload.
  await page.reload();
  await tree.waitFor(WAIT);
  await ok('the figures stay after a reload')(shows('全部文章', 3));
  check(await countOf('未读').textContent() === '1', `the recent figure is the backend's (${await countOf('未读').textContent()})`);
  check(errors.length === 0, `no script errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run stopped: ${e.stack ?? e}`);
} finally {
  await session.close();
  await server.close();
  finish();
}
