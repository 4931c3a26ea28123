// A feed's site icon reaches the sidebar after its refresh has ended, in headless Chromium
// through the web host: the refresh pass does not wait for the icon's requests, and the icon
// shows without a reload once the backend has found it.
// Usage: node feed_icon_web.mjs <tessaloom>
import { command, openReader, serve, tally } from './reader_support.mjs';
// This test calls commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 30000 };
const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(24)]);

let base = '';
let releaseIcon;
const iconReleased = new Promise((resolve) => (releaseIcon = resolve));
let iconAbandoned = false;
let iconAsked;
const iconWanted = new Promise((resolve) => (iconAsked = resolve));
const server = await serve(async (req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/feed.xml') {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(`<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>图标源</title><link>${base}/site/</link><description>d</description>
<item><title>第一篇</title><link>${base}/p/1</link><guid>${base}/p/1</guid><description>正文</description></item>
</channel></rss>`);
  } else if (path === '/site/') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<html><head><link rel="icon" href="/icon.png"></head><body>site</body></html>');
  } else if (path === '/icon.png') {
    res.on('close', () => (iconAbandoned ||= !res.writableFinished));
    iconAsked();
    await iconReleased;
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(PNG);
  } else {
    res.writeHead(404);
    res.end();
  }
});
base = server.base;

const session = await openReader(program);
const { data, app, browser, page, errors } = session;
const tree = page.getByRole('tree', { name: '订阅源' });
const icon = tree.getByRole('treeitem').filter({ hasText: '图标源' }).first().locator('img.tree-icon');

try {
  await page.goto(app.url);
  await tree.waitFor(WAIT);
  // The announcements feed lives on the internet: keep it out of the pass.
  for (const f of (await command(page, 'list_feeds')).ok.filter((x) => x.is_system))
    await command(page, 'set_feed_muted', { feedId: f.id, muted: true });
  const feed = (await command(page, 'add_feed', { url: `${base}/feed.xml`, folderId: null })).ok;
  check(feed && feed.icon == null, `the new feed has no icon yet (${JSON.stringify(feed)})`);

  // The pass answers while the site still holds the icon's request open.
  const summary = await command(page, 'refresh_all');
  check(summary.ok?.total === 1 && summary.ok?.failed === 0, `the pass refreshed the feed (${JSON.stringify(summary)})`);
  check(!iconAbandoned, 'the pass did not wait for the icon until its request gave up');
  const asked = await Promise.race([iconWanted.then(() => true), new Promise((r) => setTimeout(() => r(false), 30000))]);
  check(asked, 'the backend asks the site for its icon');
  await tree.getByRole('treeitem').filter({ hasText: '图标源' }).first().waitFor(WAIT);
  check(await icon.count() === 0, 'the sidebar shows no icon while the site holds it');

  releaseIcon();
  const shown = await icon.waitFor(WAIT).then(() => true, () => false);
  check(shown, 'the icon shows in the sidebar without a reload');
  if (shown) {
    const src = await icon.getAttribute('src');
    check(src === `data:image/png;base64,${PNG.toString('base64')}`, `it is the site's icon (${src?.slice(0, 40)})`);
  }
  check(errors.length === 0, `no script errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run stopped: ${e.stack ?? e}`);
} finally {
  releaseIcon();
  await session.close();
  await server.close();
  finish();
}
