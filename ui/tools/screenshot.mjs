// Draws the README's picture: the program through the web host in headless Chromium over a
// small library of local feeds, the three panes with an article open, in the light theme and
// the dark one. Usage: node screenshot.mjs <tessaloom> <out-dir>
import { command, eventually, openReader, serve } from '../e2e/reader_support.mjs';
import { join } from 'node:path';

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  console.error('usage: node screenshot.mjs <tessaloom> <out-dir>');
  process.exit(2);
}
const HOUR = 3600000;
const WAIT = { timeout: 30000 };

// Three feeds of a few articles each, dated within the last days so the list reads naturally.
const feeds = {
  '/loom.xml': {
    title: '织机手记', folder: '手工',
    items: [
      ['经纬之间：一台老织机的修复记录', '拆下经轴才发现，卡住综框的是一枚二十年前的铜钉。我们用了三个周末，把每一根综丝重新校直。',
        '织机的主人是一位退休的纺织厂技师。他记得这台机器每一处异响的来历：踏板左侧的吱呀声来自一次搬家，横梁上的刻痕是他女儿小时候留下的。',
        '修好之后的第一匹布是素色的平纹。经线绷紧的那一刻，整台织机发出一种低沉而均匀的声音，像是终于又喘上了一口气。'],
      ['提花纹样的数学', '一块提花布上的纹样，本质上是一张由经线起落组成的二进制表。'],
      ['冬季羊毛的染色笔记', '用洋葱皮和茜草根，在同一锅染液里得到三种不同的暖色。'],
    ],
  },
  '/tea.xml': {
    title: '山间茶事', folder: '手工',
    items: [
      ['春茶采摘的第一周', '清明前后，山上的茶树刚冒出嫩芽，采茶人凌晨四点就出门了。'],
      ['一把紫砂壶的养成', '新壶开壶之后，每次泡完茶都用茶汤淋一遍壶身。'],
    ],
  },
  '/dev.xml': {
    title: 'Engineering Notes', folder: '技术',
    items: [
      ['Why our refresh loop backs off', 'A feed that fails three times in a row waits longer before the next try, so one dead site never slows the rest.'],
      ['Reading SQLite query plans', 'EXPLAIN QUERY PLAN tells you whether an index is used; here is how we read it for the article list.'],
      ['Full-text search for Chinese', 'A trigram tokenizer finds words of three characters or more; shorter ones need another path.'],
    ],
  },
};

let base = '';
const server = await serve((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const feed = feeds[path];
  if (!feed) {
    res.writeHead(404);
    res.end();
    return;
  }
  const items = feed.items.map(([title, ...text], i) => `<item><title>${title}</title>
<link>${base}${path}/${i}</link><guid>${base}${path}/${i}</guid>
<pubDate>${new Date(Date.now() - (i * 7 + 2) * HOUR).toUTCString()}</pubDate>
<description><![CDATA[${text.map((t) => `<p>${t}</p>`).join('')}]]></description></item>`).join('\n');
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(`<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>${feed.title}</title><link>${base}/</link>
<description>${feed.title}</description>${items}</channel></rss>`);
});
base = server.base;

const session = await openReader(program, { browser: { viewport: { width: 1320, height: 840 }, colorScheme: 'light' } });
const { app, page, errors } = session;
const call = async (name, args) => {
  const answer = await command(page, name, args);
  if (!('ok' in answer)) throw new Error(`${name}: ${JSON.stringify(answer)}`);
  return answer.ok;
};
try {
  await page.goto(app.url);
  const tree = page.getByRole('tree', { name: '订阅源' });
  await tree.waitFor(WAIT);
  const folders = {};
  for (const [path, feed] of Object.entries(feeds)) {
    folders[feed.folder] ??= (await call('create_folder', { name: feed.folder })).id;
    const added = await call('add_feed', { url: `${base}${path}`, folderId: folders[feed.folder] });
    await call('refresh_feed_cmd', { feedId: added.id });
  }
  await page.reload();
  await tree.waitFor(WAIT);
  await tree.getByRole('treeitem').filter({ hasText: '织机手记' }).first().click();
  const list = page.getByRole('listbox', { name: '文章' });
  await eventually(async () => (await list.getByRole('option').count()) === 3);
  await list.getByRole('option').first().click();
  await page.getByText('拆下经轴才发现').first().waitFor(WAIT);
  // Let the icons, fonts and the Docker chip settle before the picture is taken (the chip says
  // "启动中" while the program looks for Docker).
  await page.evaluate(() => document.fonts.ready);
  await eventually(async () => !(await page.getByText('启动中').count()), { timeout: 20000 }).catch(() => {});
  await page.screenshot({ path: join(out, 'screenshot.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  await eventually(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'));
  await page.screenshot({ path: join(out, 'screenshot-dark.png') });
  if (errors.length) throw new Error(`the page reported errors: ${errors.text()}`);
  console.log(`wrote ${join(out, 'screenshot.png')} and ${join(out, 'screenshot-dark.png')}`);
} finally {
  await session.close();
  await server.close();
}
