// Faults of the reader found by using it, each checked in headless Chromium
// through the web host against feeds served from 127.0.0.1: the document
// never grows past the window, dialogs hold the focus, an address without a
// scheme is taken, the announcement feed's menu, broken thumbnails, the web
// host's links and window controls, the proxy row after a refusal, a very
// long title, the reason behind a feed's failure mark, and a long-titled
// feed whose failure and favourite marks stay in sight.
// Usage: node reader_faults_web.mjs <tessaloom>
import { command, eventually, openReader, pixel, serve, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();

const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const FEEDS = 40;
const longTitle = '很长的标题'.repeat(1000) + '到此为止';
const longFeed = '一个标题很长很长的订阅源'.repeat(6);
// /gone.xml answers once with a feed, then fails.
let gone = false;
let base = '';
const rss = (title, items) => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>${esc(title)}</title><link>${base}/</link><description>d</description>
${items.map((it, i) => `<item><title>${esc(it.title)}</title><link>${it.link}</link><guid>${it.link}</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 1, 0, i)).toUTCString()}</pubDate><description>${esc(it.body ?? '<p>正文</p>')}</description></item>`).join('\n')}
</channel></rss>`;
const server = await serve((req, res) => {
  const path = new URL(req.url, base).pathname;
  const feed = /^\/f\/(\d+)\.xml$/.exec(path);
  const xml = (body) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(body);
  };
  if (feed) {
    xml(rss(`订阅源 ${feed[1].padStart(2, '0')}`, [{ title: `第 ${feed[1]} 个源的文章`, link: `${base}/page/${feed[1]}` }]));
  } else if (path === '/pictures.xml') {
    xml(rss('图片源', [
      { title: '有图', link: `${base}/page/pic`, body: `<p><img src="${base}/pic.png"></p><p>有图的文章，<a href="${base}/page/linked">原文链接</a></p>` },
      { title: '图丢了', link: `${base}/page/lost`, body: `<p><img src="${base}/lost.png"></p><p>图片丢失的文章</p>` },
    ]));
  } else if (path === '/long.xml') {
    xml(rss('长标题源', [{ title: longTitle, link: `${base}/page/long` }]));
  } else if (path === '/gone.xml' && !gone) {
    xml(rss(longFeed, [{ title: '将要失效的源的文章', link: `${base}/page/gone` }]));
  } else if (path === '/broken.xml' || path === '/gone.xml') {
    res.writeHead(500);
    res.end();
  } else if (path === '/pic.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(pixel);
  } else if (path.startsWith('/page/')) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>原文</title><p>原文页</p>');
  } else {
    res.writeHead(404);
    res.end();
  }
});
base = server.base;

const reader = await openReader(program);
const { app, browser, page, errors } = reader;
page.setDefaultTimeout(30000);
const call = (name, args) => command(page, name, args);
const tree = page.getByRole('tree', { name: '订阅源' });
const treeItem = (name) => tree.getByRole('treeitem').filter({ hasText: name });
const list = page.getByRole('listbox', { name: '文章' });
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const focusInside = (selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor());
  // The built-in announcements feed points outside this machine: passes leave it out.
  const system = (await call('list_feeds')).ok.find((f) => f.is_system);
  await call('set_feed_muted', { feedId: system.id, muted: true });
  for (let i = 1; i <= FEEDS; i++) await call('add_feed', { url: `${base}/f/${i}.xml`, folderId: null });
  for (const name of ['pictures', 'long', 'broken']) await call('add_feed', { url: `${base}/${name}.xml`, folderId: null });
  await call('refresh_all', {});
  const feeds = (await call('list_feeds')).ok;
  const byUrl = (u) => feeds.find((f) => f.url === u);

  // 1. A muted feed far below the visible part of the sidebar.
  const last = feeds.filter((f) => !f.is_system).at(-1);
  await call('set_feed_muted', { feedId: last.id, muted: true });
  await page.reload();
  await ok('the muted feed is listed')(tree.locator('.tree-item.muted').nth(1).waitFor({ state: 'attached' }));
  const sizes = await page.evaluate(() => ({ doc: document.scrollingElement.scrollHeight, win: innerHeight }));
  check(sizes.doc === sizes.win, `the document is as tall as the window (${JSON.stringify(sizes)})`);

  // 2. Every dialog takes the focus, keeps Tab inside, closes on Esc and
  // gives the focus back to the button that opened it.
  for (const [opener, name] of [['未读简报', '未读简报'], ['＋ 添加订阅', '添加订阅']]) {
    const button = page.getByRole('button', { name: opener, exact: true });
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name });
    if (!await ok(`the ${name} dialog opens`)(dialog.waitFor())) continue;
    check(await focusInside('[role="dialog"]'), `the ${name} dialog takes the focus`);
    let stayed = true;
    for (const key of [...Array(9).fill('Tab'), ...Array(4).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      stayed &&= await focusInside('[role="dialog"]');
    }
    check(stayed, `Tab and Shift+Tab stay inside the ${name} dialog`);
    await page.keyboard.press('Escape');
    await ok(`Esc closes the ${name} dialog`)(dialog.waitFor({ state: 'detached', timeout: 5000 }));
    check(await button.evaluate((el) => el === document.activeElement), `the focus is back on “${opener}”`);
  }

  // 3. An address without a scheme reaches the backend, and our own text
  // says what it becomes.
  {
    const bare = `${base.slice('http://'.length)}/f/1.xml`;
    const sent = [];
    const onRequest = (r) => r.url().endsWith('/__cmd/add_feed') && sent.push(JSON.parse(r.postData() ?? '{}').url);
    page.on('request', onRequest);
    await page.getByRole('button', { name: '＋ 添加订阅' }).click();
    const dialog = page.getByRole('dialog', { name: '添加订阅' });
    await dialog.getByRole('textbox').fill(bare);
    await ok('the dialog says the address is taken as https')(
      dialog.getByText(`地址没有写协议，将按 https://${bare} 订阅`, { exact: true }).waitFor({ timeout: 5000 }));
    await dialog.getByRole('button', { name: '订阅', exact: true }).click();
    const alert = dialog.getByRole('alert');
    await ok('the backend\'s answer is shown in the dialog')(alert.waitFor({ timeout: 20000 }));
    check(sent.includes(bare), `the address went to the backend as typed (${JSON.stringify(sent)})`);
    // The plain-HTTP server refuses TLS: our words say what failed and what to type.
    const said = await alert.textContent();
    check(said.includes(`按 https://${bare} 订阅失败`) && said.includes('http://'),
      `the failure names the https address and offers http:// (${said})`);
    check((await alert.locator('details').textContent()).trim() !== '', 'the backend\'s own text stays below it, as details');
    await alert.getByRole('button', { name: `改用 http://${bare}` }).click();
    // The feed is subscribed already: the dialog may stay with the backend's answer.
    await ok('the offer subscribes the http:// address at once')(eventually(() => sent.includes(`http://${bare}`)));
    page.off('request', onRequest);
    if (await dialog.isVisible()) await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
  }

  // 4. The announcement feed's menu offers nothing the backend refuses for it.
  {
    const menuOf = async (item) => {
      await item.click({ button: 'right' });
      const menu = page.getByRole('menu');
      await menu.waitFor();
      const labels = (await menu.locator('[role^="menuitem"]').allInnerTexts()).map((t) => t.replace(/^✓/, '').trim());
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      return labels;
    };
    const refused = ['取消置顶', '置顶', '删除订阅…', '文件夹'];
    const ordinary = (await menuOf(treeItem('订阅源 02'))).map((l) => l.replace(/[：›].*$/s, '').trim());
    check(refused.every((l) => ordinary.includes(l) || l === '取消置顶'), `an ordinary feed's menu offers pin, folders and delete (${ordinary})`);
    const announcements = (await menuOf(tree.getByRole('treeitem').filter({ hasText: system.title })))
      .map((l) => l.replace(/[：›].*$/s, '').trim());
    check(announcements.includes('刷新') && !announcements.some((l) => refused.includes(l)),
      `the announcement feed's menu leaves out pin, move and delete (${announcements})`);
  }

  // 5. A thumbnail that cannot load leaves its row without a picture.
  {
    const pictures = byUrl(`${base}/pictures.xml`);
    await call('set_feed_image_preview', { feedId: pictures.id, mode: 'first' });
    await treeItem('图片源').click();
    const row = (title) => list.getByRole('option').filter({ hasText: title });
    await ok('the picture feed is listed')(row('图丢了').waitFor());
    const loaded = () => row('有图').locator('img.row-thumb').evaluate((img) => img.complete && img.naturalWidth > 0);
    await ok('a picture that loads shows as the thumbnail')(eventually(loaded, { timeout: 15000 }));
    // Without a picture the glyph stays: the image keeps its place, loaded with nothing.
    const broken = async () => await row('图丢了').locator('img.row-thumb').count() === 0;
    await ok('a picture that cannot load leaves no broken image')(eventually(broken, { timeout: 15000 }));
  }

  // 6. On the web host links open in a new tab of this browser, never
  // through the server's opener, and the title bar has no window buttons.
  {
    const opened = [];
    const onRequest = (r) => r.url().includes('open_url') && opened.push(r.url());
    page.on('request', onRequest);
    const tab = async (what, act) => {
      const next = browser.waitForEvent('page', { timeout: 10000 });
      await act();
      const got = await next.catch(() => null);
      if (!check(got !== null, `${what} opens a new tab`)) return '';
      await got.waitForLoadState('domcontentloaded').catch(() => {});
      const url = got.url();
      await got.close();
      return url;
    };
    await list.getByRole('option').filter({ hasText: '有图' }).click();
    const body = page.locator('.reader-article');
    await ok('the article is shown')(body.getByRole('link', { name: '原文链接' }).waitFor());
    await list.focus();
    check(await tab('o', () => page.keyboard.press('o')) === `${base}/page/pic`, 'o opens the article\'s page');
    check(await tab('a link in the article', () => body.getByRole('link', { name: '原文链接' }).click())
      === `${base}/page/linked`, 'a link opens its own page');
    check(await tab('the open-original button', () => page.getByRole('button', { name: '打开原文' }).click())
      === `${base}/page/pic`, 'the button opens the article\'s page');
    check(opened.length === 0, `nothing asked the server to open a page (${opened})`);
    page.off('request', onRequest);
    check(await page.locator('.titlebar').getByText('Tessaloom').isVisible(), 'the title bar keeps its title');
    const buttons = await page.locator('.titlebar button').count();
    check(buttons === 0, `the title bar offers no window buttons in a browser tab (${buttons})`);
  }

  // 7. After a refused address the proxy row names the stored proxy.
  {
    const stored = 'http://127.0.0.1:9';
    check((await call('set_proxy', { url: stored })).ok === null, 'a manual proxy is stored');
    await page.getByRole('button', { name: '设置' }).click();
    const section = page.locator('section[aria-labelledby="settings-proxy"]');
    const field = section.getByLabel('代理地址');
    await ok('the proxy field shows the stored address')(
      eventually(async () => await field.inputValue() === stored, { timeout: 10000 }));
    await field.fill('not a proxy');
    await section.getByRole('button', { name: '保存地址' }).click();
    await ok('the address is refused')(section.getByRole('alert').filter({ hasText: '代理地址无效' }).waitFor());
    const hint = section.locator('.settings-hint');
    await ok('the row names the stored proxy')(hint.filter({ hasText: `通过 ${stored}` }).waitFor({ timeout: 5000 }));
    check(!(await hint.allInnerTexts()).some((t) => t.includes('not a proxy')), 'the refused address is not named as the way out');
    check(await field.inputValue() === 'not a proxy', 'the typed address stays for correcting');
    await call('set_proxy_mode', { mode: 'off' });
    await page.getByRole('button', { name: '返回阅读' }).click();
  }

  // 8. A very long title keeps the heading to a few lines, and is there whole on demand.
  {
    await treeItem('长标题源').click();
    await list.getByRole('option').first().click();
    const heading = page.locator('.reader-article h1');
    await ok('the long article is shown')(heading.waitFor());
    const tall = await heading.evaluate((h) => h.getBoundingClientRect().height);
    check(tall > 0 && tall < 200, `the heading keeps to a few lines (${tall} px)`);
    const more = page.getByRole('button', { name: '显示完整标题' });
    if (await ok('the heading offers the full title')(more.waitFor({ timeout: 5000 }))) {
      await more.click();
      const whole = await heading.evaluate((h) => ({ height: h.getBoundingClientRect().height, text: h.textContent }));
      check(whole.text === longTitle && whole.height > tall, `the full title is shown on demand (${whole.height} px)`);
      await page.getByRole('button', { name: '收起标题' }).click();
      check(await heading.evaluate((h) => h.getBoundingClientRect().height) === tall, 'and folds back');
    }
  }

  // 9. A failing feed's mark gives the reason its refresh failed, after a
  // reload of the page too (the refresh ran before item 1 reloaded it).
  {
    const mark = treeItem('broken.xml').locator('.tree-fail');
    await ok('the failing feed is marked')(mark.waitFor());
    const title = await mark.getAttribute('title');
    check(/^最近刷新失败：.*500/.test(title ?? ''), `the mark gives the stored reason (${title})`);
    // Refreshed again from its menu, it fails again: the page hears why.
    await treeItem('broken.xml').click({ button: 'right' });
    await page.getByRole('menu').getByRole('menuitem', { name: '刷新', exact: true }).click();
    await ok('the second failure is counted')(
      treeItem('broken.xml').locator('.tree-fail[title^="最近刷新失败（连续 2 次）："]').waitFor());
    await page.reload();
    const kept = await treeItem('broken.xml').locator('.tree-fail').getAttribute('title');
    check(kept?.startsWith('最近刷新失败（连续 2 次）：') && kept.includes('500'),
      `the reason outlives a reload (${kept})`);
  }

  // 10. A long-titled feed that fails: its ⚠ and its favourite mark are not
  // cut off with the title; the menu's mark-read uses the feed's own command.
  {
    const feed = (await call('add_feed', { url: `${base}/gone.xml`, folderId: null })).ok;
    await call('refresh_feed_cmd', { feedId: feed.id });
    gone = true;
    await call('refresh_feed_cmd', { feedId: feed.id });
    await page.reload();
    const item = treeItem('一个标题很长很长');
    const seen = (loc) => loc.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.width > 0 && !!hit && el.contains(hit);
    });
    const menu = async (entry) => {
      await item.click({ button: 'right' });
      await page.getByRole('menu').getByRole('menuitem', { name: entry, exact: true }).click();
    };
    const mark = item.locator('.tree-fail');
    await ok('the long-titled failing feed is marked')(mark.waitFor());
    check(await item.locator('.tree-label').evaluate((el) => el.scrollWidth > el.clientWidth), 'the title is cut off');
    check(await seen(mark), 'its ⚠ is in sight');
    await menu('收藏');
    const star = item.getByRole('img', { name: '收藏' });
    await ok('the favourite mark shows')(star.waitFor());
    check(await seen(star) && await seen(mark), 'the favourite mark and the ⚠ are both in sight');
    check((await call('list_feeds')).ok.find((f) => f.id === feed.id)?.favorite === true, 'the backend keeps the favourite');
    await menu('取消收藏');
    await ok('the favourite mark goes')(star.waitFor({ state: 'detached' }));
    check((await call('list_feeds')).ok.find((f) => f.id === feed.id)?.favorite === false, 'the backend drops the favourite');
    const sent = [];
    const onRequest = (r) => r.url().includes('/__cmd/mark_') && sent.push(r.url().split('/__cmd/')[1]);
    page.on('request', onRequest);
    await menu('全部标为已读');
    await ok('the feed\'s articles are read')(eventually(async () =>
      (await call('list_feeds')).ok.find((f) => f.id === feed.id)?.unread_count === 0));
    page.off('request', onRequest);
    check(JSON.stringify(sent) === '["mark_feed_read"]', `the feed's own command marks it (${JSON.stringify(sent)})`);
  }
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
  await reader.close();
  await server.close();
}
finish();
