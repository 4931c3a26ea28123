// Steps a new user takes, each checked in headless Chromium through the web
// host against feeds served from 127.0.0.1: the digest dialog keeps the keys
// after a kept digest is opened or deleted, the subscribe dialog's http
// fallback subscribes in one step with its hint first, and the feed menu's
// list image changes the open list at once.
// Usage: node reader_steps_web.mjs <tessaloom>
import { command, eventually, openReader, pixel, serve, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 30000 };

let base = '';
const rss = (title, item, body, media = '') => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:media="http://search.yahoo.com/mrss/"><channel><title>${title}</title><link>${base}/</link><description>d</description>
<item><title>${item}</title><link>${base}/page/${encodeURIComponent(item)}</link><guid>${base}/${encodeURIComponent(item)}</guid>${media}
<description>${body.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</description></item>
</channel></rss>`;
const server = await serve((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const xml = (body) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(body);
  };
  if (path === '/plain.xml') xml(rss('只有 http 的源', '明文文章', '<p>正文</p>'));
  // A header picture and another one in the body: the list shows one of them.
  else if (path === '/pictures.xml') {
    xml(rss('图片源', '两张图', `<p><img src="${base}/body.png"></p><p>正文</p>`,
      `<media:thumbnail url="${base}/head.png"/>`));
  } else if (path === '/head.png' || path === '/body.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(pixel);
  } else {
    res.writeHead(404);
    res.end();
  }
});
base = server.base;

const reader = await openReader(program);
const { app, page, errors } = reader;
page.setDefaultTimeout(30000);
const call = (name, args) => command(page, name, args);
const tree = page.getByRole('tree', { name: '订阅源' });
const list = page.getByRole('listbox', { name: '文章' });
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor(WAIT));
  for (const f of (await call('list_feeds')).ok.filter((x) => x.is_system))
    await call('set_feed_muted', { feedId: f.id, muted: true });

  // 1. The digest dialog after a digest was asked for (with no model assigned:
  // it fails) and a kept one is opened, then deleted: Esc still closes it.
  {
    for (const content of ['第一份简报', '第二份简报'])
      await call('save_digest', { feedId: null, rangeHours: 24, content, keepForever: false });
    const digest = page.getByRole('dialog', { name: '未读简报' });
    const kept = digest.getByRole('region', { name: '已保存的简报列表' }).getByRole('listitem');
    const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    const steps = [
      ['打开', (d) => d.getByRole('button', { name: '打开' }).click()],
      // Deleting asks first; the question's own 删除 confirms it.
      ['删除', async (d) => {
        await d.getByRole('button', { name: '删除' }).click();
        await page.getByRole('dialog', { name: '删除简报' }).getByRole('button', { name: '删除' }).click();
      }],
    ];
    for (const [name, step] of steps) {
      await page.getByRole('button', { name: '未读简报' }).click();
      await digest.getByRole('button', { name: '生成简报' }).click();
      await ok(`the asked-for digest answers (${name})`)(digest.locator('.ai-answer, [role="alert"]').first().waitFor(WAIT));
      const before = await kept.count();
      await step(kept.first());
      if (name === '打开') {
        await ok('the kept digest opens')(digest.getByRole('region', { name: '已保存的简报', exact: true }).waitFor(WAIT));
      } else {
        await ok('the kept digest is deleted')(eventually(async () => (await kept.count()) === before - 1));
      }
      await ok(`after ${name} the focus stays in the dialog`)(eventually(inDialog));
      await page.keyboard.press('Escape');
      const closed = await ok(`Esc closes the dialog after ${name}`)(digest.waitFor({ state: 'detached', timeout: 5000 }));
      if (!closed) await digest.getByRole('button', { name: '关闭' }).click();
    }
  }

  // 2. A bare address whose site speaks only http: the https try fails, the
  // hint comes first, and its button subscribes the http address at once.
  {
    const bare = `${base.replace('http://', '')}/plain.xml`;
    await page.getByRole('button', { name: '添加订阅' }).first().click();
    const dialog = page.getByRole('dialog', { name: '添加订阅' });
    await dialog.getByLabel('订阅源或网站地址').fill(bare);
    await dialog.getByRole('button', { name: '订阅', exact: true }).click();
    const alert = dialog.getByRole('alert');
    await ok('the https failure is told')(alert.waitFor(WAIT));
    const shape = await alert.evaluate((el) => ({
      first: el.firstElementChild?.className ?? '',
      raw: el.querySelector('details')?.textContent ?? '',
      open: el.querySelector('details')?.open ?? null,
      loud: el.querySelectorAll('.error-text').length,
    }));
    check(shape.first.includes('subscribe-https-failed') && shape.loud === 0 && shape.open === false && shape.raw.length > 4,
      `the hint leads and the backend's words are small details below it (${JSON.stringify(shape)})`);
    await alert.getByRole('button', { name: `改用 http://${bare}` }).click();
    await ok('one click subscribes the http address and closes the dialog')(dialog.waitFor({ state: 'detached', ...WAIT }));
    const feeds = (await call('list_feeds')).ok;
    check(feeds.some((f) => f.url === `http://${bare}`) && !feeds.some((f) => f.url === `https://${bare}`),
      `the http address is the one subscribed (${feeds.map((f) => f.url)})`);
    await ok('the new feed is open')(page.getByRole('heading', { name: '只有 http 的源' }).waitFor(WAIT));
  }

  // 3. The feed menu's list image: the open list follows at once.
  {
    const feed = (await call('add_feed', { url: `${base}/pictures.xml`, folderId: null })).ok;
    await call('refresh_feed_cmd', { feedId: feed.id });
    await page.reload();
    const item = tree.getByRole('treeitem').filter({ hasText: '图片源' });
    await item.click();
    const row = list.getByRole('option').filter({ hasText: '两张图' });
    await ok('the picture feed is listed')(row.waitFor(WAIT));
    const picture = () => row.locator('img.row-thumb').evaluate((img) => decodeURIComponent(img.src)).catch(() => '');
    const first = await eventually(picture).catch((e) => e.last);
    check(first.includes('/head.png'), `under the default the row shows the header picture (${first})`);
    await item.click({ button: 'right' });
    await page.getByRole('menu').getByRole('menuitem', { name: '图片' }).click();
    await page.getByRole('menuitemradio', { name: '正文首图' }).click();
    const then = await eventually(picture, { timeout: 15000, accept: (src) => src.includes('/body.png') }).catch((e) => e.last);
    check(then.includes('/body.png'), `the open row shows the body's picture without choosing the feed again (${then})`);
  }
  check(errors.length === 0, `no script errors (${errors.text()})`);
} catch (e) {
  check(false, `the steps ran to their end: ${e.stack}`);
} finally {
  await reader.close();
  await server.close();
}
finish();
