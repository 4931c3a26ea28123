// The reader's layout in the fonts Debian ships (WenQuanYi Micro Hei for Chinese), checked in
// headless Chromium through the web host against a feed served from 127.0.0.1: list titles
// keep their descenders, unread titles are drawn bolder than read ones, the mark-all-read
// button draws its mark instead of a glyph the font lacks, the 未读 entry shows what its count
// covers, a 900 and an 800 px window leave the reader its room, the key sheet's boxes keep
// one line, the feed menu fits the window with its rarely used choices a level down, the
// narrowest sidebar keeps its buttons on one line each, and the announcement feed's failure
// (an offline first start) is not marked as the user's.
// Usage: node reader_layout_web.mjs <tessaloom>
import { execFileSync } from 'node:child_process';
import { command, databasePath, eventually, openReader, serveFeed, subscribeAlone, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const WAIT = { timeout: 30000 };
const HOUR = 3600000;

let base = '';
// Titles with descenders in both scripts; the first two within the last day.
const titles = ['gypsy jumping quietly', '未读文章的标题：夏日里的葡萄', 'Typography, glyphs and jq', '一篇已经读过的旧文章'];
const server = await serveFeed('/feed.xml', () => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>排版源</title><link>${base}/</link><description>d</description>
${titles.map((t, i) => `<item><title>${t}</title><link>${base}/p/${i}</link><guid>${base}/p/${i}</guid>
<pubDate>${new Date(Date.now() - (i < 2 ? 1 : 72) * (i + 1) * HOUR).toUTCString()}</pubDate>
<description>正文 ${i}：一段足够长的摘要，让摘要占满两行，看看标题和日期是否还有自己的位置。pqgyj</description></item>`).join('\n')}
</channel></rss>`);
base = server.base;

const session = await openReader(program);
const { app, page, errors } = session;
const call = (name, args) => command(page, name, args);
const tree = page.getByRole('tree', { name: '订阅源' });
const treeItem = (name) => tree.getByRole('treeitem').filter({ hasText: name }).first();
const list = page.getByRole('listbox', { name: '文章' });
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);

try {
  await page.goto(app.url);
  await tree.waitFor(WAIT);
  const feed = await subscribeAlone(page, `${base}/feed.xml`);
  const stored = (await call('list_articles', { scope: { feed_id: feed.id }, limit: 10, offset: 0 })).ok;
  await call('set_read', { articleId: stored.find((a) => a.title === titles[3]).id, read: true });
  await page.reload();
  await tree.waitFor(WAIT);
  await treeItem('排版源').click();
  const rows = list.getByRole('option');
  await ok('the four articles are listed')(eventually(async () => (await rows.count()) === 4));

  // Each title and date line is as tall as its text: nothing cut off at the bottom.
  const boxes = await list.evaluate((l) => [...l.querySelectorAll('.row-title, .row-meta')].map((el) => ({
    text: el.textContent, box: el.clientHeight, needs: el.scrollHeight,
  })));
  const clipped = boxes.filter((b) => b.needs > b.box || b.box === 0);
  check(boxes.length === 8 && clipped.length === 0, `no title or date line is cut off (${JSON.stringify(clipped.length ? clipped : boxes.slice(0, 2))})`);
  const inside = await list.evaluate((l) => [...l.querySelectorAll('.row')].every((row) => {
    const r = row.getBoundingClientRect();
    return [...row.querySelectorAll('.row-title, .row-meta, .row-snippet')].every((el) => el.getBoundingClientRect().bottom <= r.bottom);
  }));
  check(inside, 'every line stays inside its row');

  // Unread titles are drawn bolder than read ones in the face the page uses: the weight asked
  // for must be one the font draws (the CJK face has no 600, and 600 drew regular).
  const weights = await list.evaluate((l) => {
    const style = (title) => getComputedStyle([...l.querySelectorAll('.row-title')].find((el) => el.textContent === title));
    const ink = (font, text) => {
      const c = document.createElement('canvas');
      c.width = 600;
      c.height = 40;
      const g = c.getContext('2d');
      g.font = font;
      g.fillText(text, 4, 28);
      let n = 0;
      const data = g.getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < data.length; i += 4) n += data[i];
      return n;
    };
    const unread = style('未读文章的标题：夏日里的葡萄');
    const read = style('一篇已经读过的旧文章');
    const font = (weight) => `${weight} ${unread.fontSize} ${unread.fontFamily}`;
    const text = '未读文章的标题：夏日里的葡萄';
    return { unread: unread.fontWeight, read: read.fontWeight, bold: ink(font(unread.fontWeight), text), regular: ink(font(400), text), semibold: ink(font(600), text) };
  });
  check(Number(weights.unread) > Number(weights.read), `an unread title asks for a heavier weight than a read one (${JSON.stringify(weights)})`);
  check(weights.bold > weights.regular * 1.1, `and the font draws it heavier (${JSON.stringify(weights)})`);

  // The mark-all-read button draws its mark: no text glyph a font may draw otherwise.
  const markAll = page.getByRole('button', { name: '全部标为已读' });
  check((await markAll.textContent()).trim() === '' && await markAll.locator('svg').count() === 1,
    `the mark-all-read button draws its mark (${JSON.stringify(await markAll.textContent())})`);

  // The 未读 entry counts the last day only: the sidebar shows so beside the number.
  const unreadEntry = treeItem('未读');
  await ok('the unread entry counts the two recent articles')(
    unreadEntry.locator('.tree-count').filter({ hasText: /^2$/ }).waitFor(WAIT));
  const scope = unreadEntry.locator('.tree-count-scope');
  check(await scope.isVisible() && (await scope.textContent()) === '24h', 'the count shows “24h” beside it');
  const placed = await unreadEntry.evaluate((item) => {
    const n = item.querySelector('.tree-count').getBoundingClientRect();
    const s = item.querySelector('.tree-count-scope')?.getBoundingClientRect();
    if (!s) return false;
    const row = item.getBoundingClientRect();
    return s.left >= n.right - 1 && s.left - n.right < 12 && s.right <= row.right && Math.abs((s.top + s.bottom) - (n.top + n.bottom)) < 8;
  });
  check(placed, 'right beside the number, inside the entry');
  check(await treeItem('全部文章').locator('.tree-count-scope').count() === 0, 'the all entry, counting everything, shows no scope');

  // A narrow window narrows the list, then the sidebar: the reader keeps 360 px down to 800.
  await rows.filter({ hasText: titles[1] }).click();
  const reader = page.getByRole('region', { name: '阅读' });
  await ok('the article opens')(reader.getByRole('heading', { name: titles[1] }).waitFor(WAIT));
  for (const width of [900, 800]) {
    await page.setViewportSize({ width, height: 800 });
    const widths = await eventually(() => page.evaluate(() =>
      ['.sidebar', '.list-pane', '.reader'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width))),
    { timeout: 5000, accept: (w) => w[2] >= 360 }).catch((e) => e.last);
    check(widths[2] >= 360 && widths[0] + widths[1] + widths[2] <= width,
      `a ${width} px window leaves the reader ${widths[2]} px (sidebar, list, reader: ${widths})`);
  }
  await page.setViewportSize({ width: 1320, height: 840 });
  // The panes follow the window on its resize event, a frame or more after the call returns.
  const roomy = await eventually(() => page.evaluate(() => Math.round(document.querySelector('.list-pane').getBoundingClientRect().width)),
    { timeout: 5000, accept: (w) => w === 380 }).catch((e) => e.last);
  check(roomy === 380, `a wide window shows the kept list width again (${roomy})`);

  // The key sheet: every key's box holds one line.
  await page.keyboard.press('?');
  const sheet = page.getByRole('dialog', { name: '快捷键' });
  await ok('? shows the key sheet')(sheet.waitFor(WAIT));
  const broken = await sheet.locator('kbd').evaluateAll((keys) =>
    keys.filter((k) => k.getClientRects().length > 1).map((k) => k.textContent));
  check(broken.length === 0, `no key box wraps (${broken})`);
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });

  // The feed menu fits well inside the window; a choice a level down still works.
  await treeItem('排版源').click({ button: 'right' });
  const menu = page.getByRole('menu');
  await menu.waitFor(WAIT);
  const box = await menu.boundingBox();
  check(box.height <= 420 && box.y >= 0 && box.y + box.height <= 840, `the feed menu is ${Math.round(box.height)} px tall, inside the window`);
  await menu.getByRole('menuitem', { name: /^刷新间隔/ }).click();
  await menu.getByRole('menuitemradio', { name: '15 分钟' }).click();
  await ok('the interval chosen a level down is stored')(eventually(async () =>
    (await call('list_feeds')).ok.find((f) => f.id === feed.id)?.refresh_interval === 900));
  await menu.waitFor({ state: 'detached' });
  await treeItem('排版源').click({ button: 'right' });
  await menu.getByRole('menuitem', { name: '图片' }).press('ArrowRight');
  await ok('→ opens a submenu')(menu.getByRole('menuitemradio', { name: '正文首图' }).waitFor(WAIT));
  await page.keyboard.press('ArrowLeft');
  await ok('← goes back')(menu.getByRole('menuitem', { name: '全部标为已读' }).waitFor(WAIT));
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });

  // The narrowest sidebar: the subscribe button keeps its label on one line and the head's
  // buttons keep their height.
  const head = async () => page.locator('.sidebar-head button').evaluateAll((buttons) => buttons.map((b) => {
    const r = b.getBoundingClientRect();
    return { text: b.textContent.trim(), height: Math.round(r.height), width: Math.round(r.width), right: r.right };
  }));
  const wide = await head();
  const splitter = page.getByRole('separator', { name: '调整侧栏宽度' });
  await splitter.focus();
  for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowLeft');
  check(await splitter.getAttribute('aria-valuenow') === '180', `the sidebar is at its narrowest (${await splitter.getAttribute('aria-valuenow')})`);
  const narrow = await head();
  const sidebarRight = await page.locator('.sidebar').evaluate((s) => s.getBoundingClientRect().right);
  const tallest = Math.max(...wide.map((b) => b.height));
  check(narrow.every((b) => b.height <= tallest) && narrow.every((b) => b.right <= sidebarRight),
    `the buttons keep their height and stay inside the sidebar (${JSON.stringify({ wide, narrow, sidebarRight })})`);
  const subscribe = page.getByRole('button', { name: '＋ 添加订阅' });
  const lines = await subscribe.evaluate((b) => {
    const range = document.createRange();
    range.selectNodeContents(b);
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  });
  check(lines === 1, `“添加订阅” stays on one line (${lines} lines)`);

  // An offline first start: the announcement feed failed, and so did one of the user's.
  execFileSync('sqlite3', [databasePath(session.data),
    `UPDATE feeds SET fail_count = 2 WHERE is_system = 1; UPDATE feeds SET fail_count = 1 WHERE id = ${feed.id};`]);
  await page.reload();
  await ok('the user\'s failing feed is marked')(treeItem('排版源').locator('.tree-fail').waitFor(WAIT));
  const system = (await call('list_feeds')).ok.find((f) => f.is_system);
  check(system?.fail_count === 2, `the announcement feed has failed (${JSON.stringify(system)})`);
  check(await treeItem(system.title).locator('.tree-fail').count() === 0, 'the announcement feed shows no ⚠');
  check(errors.length === 0, `no script errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run stopped: ${e.stack ?? e}`);
} finally {
  await session.close();
  await server.close();
  finish();
}
