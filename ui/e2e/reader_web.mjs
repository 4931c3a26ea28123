// The reader in headless Chromium through the web host, against feeds served
// from 127.0.0.1: subscribe (and the text of a failed one), refresh with live
// updates, read, star, search, mark all read, walk ten articles by keys, an
// article whose feed carries script runs none, and a screenshot of each main
// screen in light and dark.
// Usage: node reader_web.mjs <tessaloom> <screenshot directory>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { command, openReader, pixel, serve, tally } from './reader_support.mjs';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();

const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
let base = '';
let newsCount = 12;
const item = (i) => ({
  title: `第${i}篇：${i % 3 === 0 ? '量子计算' : '城市骑行'}周报`,
  body: `<p>这是第${i}篇文章的正文，编号 N${i}。${i % 3 === 0 ? '量子比特的相干时间又长了。' : '今天骑车去了河边。'}</p>`
    + (i === 1 ? `<p><img src="${base}/pic.png" alt="图"></p>` : ''),
});
const rss = (title, items) => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>${title}</title><link>${base}/</link><description>d</description>
${items.map((it) => `<item><title>${esc(it.title)}</title><link>${it.link}</link><guid>${it.link}</guid>
<pubDate>${it.date}</pubDate><description>${esc(it.body)}</description></item>`).join('\n')}
</channel></rss>`;
const server = await serve((req, res) => {
  const path = new URL(req.url, base).pathname;
  if (path === '/news.xml') {
    const items = [];
    for (let i = 1; i <= newsCount; i++) {
      items.push({ ...item(i), link: `${base}/news/${i}`, date: new Date(Date.UTC(2026, 0, 1, 0, i)).toUTCString() });
    }
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(rss('每日新闻', items));
  } else if (path === '/evil.xml') {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(rss('带脚本的源', [{
      title: '脚本文章', link: `${base}/evil/1`, date: new Date(Date.UTC(2026, 0, 2)).toUTCString(),
      body: '<p>正文在此。</p><script>window.__ran = "script"</script>'
        + '<img src="nope.png" onerror="window.__ran = \'onerror\'">'
        + '<a href="javascript:window.__ran=\'href\'">链接</a>'
        + '<svg><script>window.__ran = "svg"</script></svg>',
    }]));
  } else if (path === '/page.html') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>只是网页</title></head><body><p>没有订阅源</p></body></html>');
  } else if (path === '/pic.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(pixel);
  } else {
    res.writeHead(404);
    res.end();
  }
});
base = server.base;

const session = await openReader(program);
const { data, app, browser, page, errors } = session;
const dialogs = [];
page.on('dialog', (d) => {
  dialogs.push(d.message());
  void d.dismiss();
});
const call = (name, args) => command(page, name, args);
const tree = page.getByRole('tree', { name: '订阅源' });
const list = page.getByRole('listbox', { name: '文章' });
const rows = list.getByRole('option');
const treeItem = (name) => tree.getByRole('treeitem').filter({ hasText: name });
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor());
  // A lost registration must fail here, not skip the steps that need it.
  const has = async (name) => (await call(name, {})).err !== `Command ${name} not found`;
  const reading = await has('get_article');
  const searching = await has('search_articles') && await has('search_titles');
  check(reading, 'the program answers get_article');
  check(searching, 'the program answers the search commands');
  // The built-in announcements feed points outside this machine: passes leave it out.
  const system = (await call('list_feeds')).ok.filter((f) => f.is_system);
  for (const f of system) await call('set_feed_muted', { feedId: f.id, muted: true });
  check(await page.getByText('还没有订阅源').isVisible(), 'an empty program says how to begin');

  // A web page without any feed: the dialog keeps the address and shows
  // the backend's text; nothing stays subscribed.
  await page.getByRole('button', { name: '＋ 添加订阅' }).click();
  const dialog = page.getByRole('dialog', { name: '添加订阅' });
  const address = dialog.getByRole('textbox');
  await address.fill(`${base}/page.html`);
  await dialog.getByRole('button', { name: '订阅', exact: true }).click();
  const alert = dialog.getByRole('alert');
  await ok('a failed subscription shows why')(alert.waitFor({ timeout: 20000 }));
  const why = await alert.textContent();
  check(why === '该地址是网页，但未找到可用的 RSS、Atom 或 JSON Feed；请检查网站是否提供订阅源，并尝试填写订阅源地址',
    `the failure is discovery's own text (${why})`);
  check(await address.inputValue() === `${base}/page.html`, 'the typed address is kept');
  check((await call('list_feeds')).ok.filter((f) => !f.is_system).length === 0, 'the failed address is not left subscribed');

  await address.fill(`${base}/news.xml`);
  await dialog.getByRole('button', { name: '订阅', exact: true }).click();
  await ok('the dialog closes on success')(dialog.waitFor({ state: 'detached', timeout: 20000 }));
  await ok('the new feed is listed with its unread count')(
    treeItem('每日新闻').filter({ hasText: '12' }).waitFor({ timeout: 30000 }));
  await ok('the new feed is selected and its articles listed')(rows.first().waitFor());
  check(await rows.count() === 12, `twelve articles listed (${await rows.count()})`);
  check(await page.getByRole('heading', { name: '每日新闻' }).isVisible(), 'the list is titled with the feed');

  await page.getByRole('button', { name: '＋ 添加订阅' }).click();
  await dialog.getByRole('textbox').fill(`${base}/evil.xml`);
  await dialog.getByRole('button', { name: '订阅', exact: true }).click();
  await dialog.waitFor({ state: 'detached', timeout: 20000 });

  // New articles arrive by a pass the interface did not start: the events
  // alone bring the counts and rows up to date.
  newsCount = 14;
  await treeItem('每日新闻').click();
  await rows.first().waitFor();
  const summary = await call('refresh_all');
  check(summary.ok?.new_articles === 2, `the pass found two new articles (${JSON.stringify(summary)})`);
  await ok('the feed-done events update the count')(
    treeItem('每日新闻').filter({ hasText: '14' }).waitFor({ timeout: 30000 }));
  if (!await ok('and the rows')(page.waitForFunction(() =>
    document.querySelectorAll('[role="listbox"] [role="option"]').length === 14, null, { timeout: 30000 }))) {
    const shown = await page.evaluate(() => {
      const box = document.querySelector('[role="listbox"]');
      return { options: box?.querySelectorAll('[role="option"]').length, height: box?.clientHeight,
        top: box?.scrollTop, heading: document.querySelector('h2, h1')?.textContent };
    });
    const stored = (await call('list_articles', { scope: {}, limit: 50, offset: 0 })).ok?.length;
    console.error(`the list shows ${JSON.stringify(shown)}; the store holds ${stored} articles`);
  }

  // Refresh all from the interface reports when it is done.
  await page.getByRole('button', { name: '刷新全部' }).click();
  await ok('refresh all reports its result')(page.getByText(/^刷新完成：2 个订阅源/).waitFor({ timeout: 20000 }));

  await treeItem('全部文章').click();
  await page.waitForFunction(() =>
    document.querySelectorAll('[role="listbox"] [role="option"]').length === 15, null, { timeout: 30000 })
    .catch(() => check(false, 'all fifteen articles listed'));
  const allCount = treeItem('全部文章').locator('.tree-count');
  check(await allCount.textContent() === '15', `the all view counts fifteen unread (${await allCount.textContent()})`);

  // Read: the first article opens with its own text and becomes read.
  const first = rows.first();
  const firstTitle = await first.locator('.row-title').textContent();
  await first.click();
  const reader = page.getByRole('region', { name: '阅读' });
  check(await reader.getByRole('heading', { level: 1 }).textContent() === firstTitle, 'the reader has the row\'s title');
  if (reading) {
      await ok('the reader shows the article')(reader.locator('.reader-body').waitFor({ timeout: 30000 }));
      check(/正文|编号/.test(await reader.locator('.reader-body').textContent()), 'the reader shows the article text');
  }
  await ok('opening marks the article read')(page.waitForFunction(() =>
    document.querySelector('[role="option"][aria-selected="true"]')?.classList.contains('read')));
  await ok('and the count follows')(allCount.filter({ hasText: '14' }).waitFor());

  // Star with the key and with the button; the backend agrees.
  await list.focus();
  await page.keyboard.press('s');
  await ok('s stars the article')(list.locator('[aria-selected="true"] .row-star[aria-pressed="true"]').waitFor());
  // The row shows the star at once; the store may take a moment longer.
  let starred;
  for (let i = 0; i < 100; i++) {
    starred = await call('list_articles', { scope: { starred: true }, limit: 50, offset: 0 });
    if (starred.ok?.length) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(starred.ok?.length === 1 && starred.ok[0].title === firstTitle, `the star is stored (${JSON.stringify(starred.ok?.map((a) => a.title))})`);
  await treeItem('星标').click();
  await ok('the starred view lists it')(page.waitForFunction(() =>
    document.querySelectorAll('[role="listbox"] [role="option"]').length === 1));

  // Ten articles by j, each showing its own text under its own title, then
  // back by k.
  await treeItem('每日新闻').click();
  await page.waitForFunction(() => document.querySelectorAll('[role="listbox"] [role="option"]').length === 14);
  await list.focus();
  let walked = 0;
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('j');
    const row = list.locator('[aria-selected="true"]');
    await row.waitFor();
    const title = await row.locator('.row-title').textContent();
    const id = await row.getAttribute('data-id');
    const body = reader.locator(`.reader-body[data-id="${id}"]`);
    if (!reading) {
      if (/第\d+篇/.test(title) && await reader.getByRole('heading', { level: 1 }).textContent() === title) walked++;
    } else if (await body.waitFor({ timeout: 30000 }).then(() => true, () => false)) {
      const n = /第(\d+)篇/.exec(title)?.[1];
      const text = await body.textContent();
      const head = await reader.getByRole('heading', { level: 1 }).textContent();
      if (head === title && text.includes(`编号 N${n}。`) && (await reader.locator('.reader-body').count()) === 1) walked++;
    }
  }
  check(walked === 10, `j walks ten articles, each with its own text (${walked})`);
  const tenth = await list.locator('[aria-selected="true"] .row-title').textContent();
  check(/第5篇/.test(tenth), `the tenth is the fifth newest of fourteen (${tenth})`);
  await page.keyboard.press('k');
  await ok('k goes back')(list.locator('[aria-selected="true"]').filter({ hasText: '第6篇' }).waitFor());

  // The article of the feed with script: the text shows, nothing ran.
  if (reading) {
    await treeItem('带脚本的源').click();
    await rows.first().click();
    await ok('the scripted article opens')(reader.locator('.reader-body').filter({ hasText: '正文在此' }).waitFor());
    await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 30000 });
    const hostile = await page.evaluate(() => ({
      ran: window.__ran,
      scripts: document.querySelectorAll('.reader-body script').length,
      handlers: [...document.querySelectorAll('.reader-body *')].some((e) =>
        [...e.attributes].some((a) => a.name.startsWith('on'))),
    }));
    check(hostile.ran === undefined && hostile.scripts === 0 && !hostile.handlers && dialogs.length === 0,
      `no script of the article ran (${JSON.stringify(hostile)})`);
  }

  // Search: a Chinese two-character word and a longer phrase, full text and titles.
  const box = page.getByRole('searchbox', { name: '搜索' });
  await treeItem('全部文章').click();
  await page.keyboard.press('/');
  check(await box.evaluate((e) => e === document.activeElement), '/ focuses the search box');
  if (searching) {
    await box.fill('量子');
    await box.press('Enter');
    await ok('a two-character search lists its hits')(page.getByText('找到 4 篇').waitFor({ timeout: 30000 }));
    check(await list.locator('.row-snippet').first().textContent().then((t) => t.includes('量子')),
      'hits carry their snippet');
    await box.fill('相干时间');
    await box.press('Enter');
    await ok('a longer search uses the index and marks the match')(
      list.locator('.row-snippet mark').first().waitFor({ timeout: 30000 }));
    await page.getByRole('combobox', { name: '搜索范围' }).selectOption('title');
    await box.fill('骑行');
    await box.press('Enter');
    await ok('a title search lists its hits')(page.getByText('找到 10 篇').waitFor({ timeout: 30000 }));
    await box.fill('');
    await ok('clearing the search brings the list back')(page.waitForFunction(() =>
      document.querySelectorAll('[role="listbox"] [role="option"]').length === 15));
  }

  // Shift+A marks the whole scope read.
  await list.focus();
  await page.keyboard.press('Shift+A');
  await ok('mark all read clears the counts')(page.waitForFunction(() =>
    !document.querySelector('[role="tree"] .tree-count')));
  check(await list.locator('[role="option"].unread').count() === 0, 'every row shows read');
  check((await call('count_scope_unread', { scope: {} })).ok === 0, 'the backend counts nothing unread');

  // Screens, light and dark.
  await treeItem('每日新闻').click();
  await rows.first().click();
  if (reading) await reader.locator('.reader-body').waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await ok(`the theme follows the system (${scheme})`)(page.waitForFunction(
      (want) => document.documentElement.dataset.theme === want, scheme, { timeout: 30000 }));
    await page.screenshot({ path: join(shots, `reader-${scheme}.png`) });
    await page.keyboard.press('?');
    await page.getByRole('dialog', { name: '快捷键' }).waitFor();
    await page.screenshot({ path: join(shots, `keys-${scheme}.png`) });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '＋ 添加订阅' }).click();
    await page.getByRole('dialog', { name: '添加订阅' }).waitFor();
    await page.screenshot({ path: join(shots, `subscribe-${scheme}.png`) });
    await page.keyboard.press('Escape');
    await treeItem('每日新闻').click({ button: 'right' });
    await page.getByRole('menu').waitFor();
    await page.screenshot({ path: join(shots, `feed-menu-${scheme}.png`) });
    await page.keyboard.press('Escape');
  }
  // A chosen theme holds whatever the system says.
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => localStorage.setItem('tl-theme', 'dark'));
  await page.reload();
  await tree.waitFor();
  check(await page.evaluate(() => document.documentElement.dataset.theme) === 'dark', 'a chosen dark theme holds');
  await page.evaluate(() => localStorage.removeItem('tl-theme'));

  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run stopped: ${e.stack}`);
} finally {
  await session.close();
  await server.close();
}
finish();
