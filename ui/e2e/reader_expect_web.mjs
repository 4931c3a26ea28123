// What a user of a good reader expects of it, checked in headless Chromium
// through the web host against feeds and a chat server on 127.0.0.1: an
// OPML import refreshes what it added with progress, mark-all-read can be
// taken back exactly, the paging and next-unread keys, the key sheet, the
// last view after a reload, the audio player's colours, resizable panes,
// the settings index, and AI answers drawn as Markdown without raw HTML.
// Usage: node reader_expect_web.mjs <tessaloom>
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { command, eventually, openReader, serve, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();

let base = '';
const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const longBody = Array.from({ length: 120 }, (_, i) => `<p>长文第 ${i + 1} 段，足够让阅读区滚动好几屏。</p>`).join('');
// Newest first in the list: the first item of each feed is its newest.
const FEEDS = {
  a: { title: '甲源', items: [['甲一', longBody], ['甲二', '<p>甲二正文</p>'], ['甲三', '<p>甲三正文</p>']] },
  b: { title: '乙源', items: [['乙一', `<p>乙一正文</p><audio controls src="${'BASE'}/a.mp3"></audio>`], ['乙二', '<p>乙二正文</p>']] },
};
const rss = (name, title, items) => `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>${esc(title)}</title><link>${base}/</link><description>d</description>
${items.map(([t, body], i) => `<item><title>${esc(t)}</title><link>${base}/page/${name}${i}</link><guid>${base}/page/${name}${i}</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 10) - i * 60000).toUTCString()}</pubDate><description>${esc(body.replace('BASE', base))}</description></item>`).join('\n')}
</channel></rss>`;

// The last imported feed is held until the script lets it go, so the
// progress can be seen part-way.
const held = { waiting: [], release() { for (const r of this.waiting.splice(0)) r(); } };
const chat = { open: null };
const server = await serve((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const xml = (body) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(body);
  };
  const feed = /^\/([ab])\.xml$/.exec(path);
  const imported = /^\/o\/(\d)\.xml$/.exec(path);
  if (feed) xml(rss(feed[1], FEEDS[feed[1]].title, FEEDS[feed[1]].items));
  else if (imported) {
    const send = () => xml(rss(`o${imported[1]}`, `导入源 ${imported[1]}`, [[`导入文章 ${imported[1]}`, '<p>正文</p>']]));
    if (imported[1] === '3') held.waiting.push(send);
    else send();
  } else if (path === '/v1/chat/completions' && req.method === 'POST') {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.flushHeaders();
      chat.open = res;
    });
  } else {
    res.writeHead(404);
    res.end();
  }
});
base = server.base;

const session = await openReader(program);
const { data, app, browser, page, errors } = session;
page.setDefaultTimeout(20000);
const call = async (name, args) => (await command(page, name, args)).ok;
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const tree = page.getByRole('tree', { name: '订阅源' });
const treeItem = (name) => tree.getByRole('treeitem').filter({ hasText: name });
const list = page.getByRole('listbox', { name: '文章' });
const row = (title) => list.getByRole('option').filter({ hasText: title });
const heading = page.locator('.reader-article h1');
const shownTitle = async (title) => ok(`“${title}” is shown`)(heading.filter({ hasText: title }).waitFor());
const unreadIds = async (feedId) =>
  (await call('list_articles', { scope: { feed_id: feedId, unread: true }, limit: 100, offset: 0 })).map((a) => a.id).sort();
const readerTop = () => page.locator('section.reader').evaluate((el) => el.scrollTop);

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor());
  // The announcements feed points outside this machine: passes leave it out.
  const system = (await call('list_feeds')).find((f) => f.is_system);
  await call('set_feed_muted', { feedId: system.id, muted: true });
  const a = await call('add_feed', { url: `${base}/a.xml`, folderId: null });
  const b = await call('add_feed', { url: `${base}/b.xml`, folderId: null });
  await call('refresh_feed_cmd', { feedId: a.id });
  await call('refresh_feed_cmd', { feedId: b.id });
  await page.reload();
  await ok('both feeds are listed')(treeItem('乙源').waitFor());

  // 1. An OPML import refreshes the feeds it added at once, with progress.
  {
    const opml = join(data, 'import.opml');
    writeFileSync(opml, `<?xml version="1.0" encoding="UTF-8"?><opml version="2.0"><head><title>t</title></head><body>
${[1, 2, 3].map((i) => `<outline type="rss" text="o${i}" xmlUrl="${base}/o/${i}.xml"/>`).join('\n')}
<outline type="rss" text="a" xmlUrl="${base}/a.xml"/></body></opml>`);
    await page.getByRole('button', { name: '设置' }).click();
    const section = page.locator('section[aria-labelledby="settings-opml"]');
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((x) => x.textContent === '导入 OPML…' && !x.disabled));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), section.getByRole('button', { name: '导入 OPML…' }).click()]);
    await chooser.setFiles(opml);
    const progress = section.getByRole('status', { name: '刷新进度' });
    await ok('the refresh progress shows part-way')(progress.filter({ hasText: '正在刷新导入的订阅源 2/3' }).waitFor());
    check(await progress.locator('progress').evaluate((p) => p.value === 2 && p.max === 3), 'the bar stands at two of three');
    held.release();
    await ok('the import says what it refreshed')(
      section.getByText('已导入 3 个订阅，跳过 1 个已订阅；已刷新 3 个订阅源', { exact: true }).waitFor());
    check(await progress.count() === 0, 'the progress goes when the refresh is over');
    const titles = (await call('list_feeds')).map((f) => f.title);
    check([1, 2, 3].every((i) => titles.includes(`导入源 ${i}`)), `the imported feeds carry their own titles (${titles})`);
    await page.getByRole('button', { name: '返回阅读' }).click();
    await ok('the imported feeds are in the tree with their titles')(treeItem('导入源 3').waitFor());
  }

  // 2. Mark all read by key, toolbar and menu: each offers an undo that
  // gives back exactly the articles it turned read.
  {
    await treeItem('甲源').click();
    await ok('the feed is listed')(row('甲三').waitFor());
    const first = (await call('list_articles', { scope: { feed_id: a.id }, limit: 10, offset: 0 })).find((x) => x.title === '甲三');
    await call('set_read', { articleId: first.id, read: true });
    const before = await unreadIds(a.id);
    const ways = [
      ['Shift+A', () => list.focus().then(() => page.keyboard.press('Shift+A'))],
      ['the toolbar', () => page.getByRole('button', { name: '全部标为已读' }).click()],
      ['the menu', async () => {
        await treeItem('甲源').click({ button: 'right' });
        await page.getByRole('menu').getByRole('menuitem', { name: '全部标为已读' }).click();
      }],
    ];
    // The undo by its button, and once by its key.
    for (const [way, act] of ways) {
      await act();
      const toast = page.locator('.toast').filter({ hasText: `已将 ${before.length} 篇标为已读` });
      if (!await ok(`${way}: the mark offers an undo`)(toast.waitFor())) continue;
      check((await unreadIds(a.id)).length === 0, `${way}: the feed is read`);
      const unreadRows = () => list.locator('.row.unread').count();
      await ok(`${way}: the rows show read`)(eventually(async () => (await unreadRows()) === 0));
      if (way === 'Shift+A') await page.keyboard.press('z');
      else await toast.getByRole('button', { name: '撤销' }).click();
      await ok(`${way}: the undo is confirmed`)(page.locator('.toast').filter({ hasText: `已恢复 ${before.length} 篇为未读` }).waitFor());
      const after = await unreadIds(a.id);
      check(JSON.stringify(after) === JSON.stringify(before), `${way}: exactly the same articles are unread again (${after} vs ${before})`);
      await ok(`${way}: the rows show unread again, save the one read before`)(
        eventually(async () => (await unreadRows()) === before.length));
    }
    await call('set_read', { articleId: first.id, read: false });
    await page.reload();
  }

  // 3. The keys: the sheet lists them in a dialog that holds the focus;
  // Space and PageDown page the article from the list; Space at its end and
  // u go to the next unread article, across feeds; a opens the subscribing.
  {
    await list.focus();
    await page.keyboard.press('?');
    const sheet = page.getByRole('dialog', { name: '快捷键' });
    if (await ok('? opens the key sheet')(sheet.waitFor())) {
      const keys = await sheet.locator('kbd').allInnerTexts();
      check(['Space', 'PageDown / PageUp', 'u', 'a', 'z', '?', 'Shift + A'].every((k) => keys.includes(k)), `the sheet lists every key (${keys})`);
      check(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), 'the sheet takes the focus');
      let stayed = true;
      for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        stayed &&= await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
      }
      check(stayed, 'Tab stays inside the sheet');
      await page.keyboard.press('Escape');
      await ok('Esc closes the sheet')(sheet.waitFor({ state: 'detached' }));
      check(await list.evaluate((el) => el === document.activeElement), 'the focus is back on the list');
    }

    await page.keyboard.press('a');
    const subscribe = page.getByRole('dialog', { name: '添加订阅' });
    if (await ok('a opens the subscribe dialog')(subscribe.waitFor())) {
      check(await subscribe.getByRole('textbox').evaluate((el) => el === document.activeElement), 'the address field has the focus');
      await page.keyboard.press('Escape');
      await subscribe.waitFor({ state: 'detached' });
    }

    await treeItem('甲源').click();
    await row('甲一').click();
    await ok('the long article is drawn')(page.locator('.reader-body').filter({ hasText: '长文第 120 段' }).waitFor());
    await list.focus();
    await page.keyboard.press('PageDown');
    await ok('PageDown pages the article while the list has the focus')(eventually(async () => (await readerTop()) > 100));
    await page.keyboard.press('PageUp');
    await ok('PageUp pages back')(eventually(async () => (await readerTop()) === 0));
    let pages = 0;
    for (; pages < 40; pages++) {
      const atEnd = await page.locator('section.reader').evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
      if (atEnd) break;
      const top = await readerTop();
      await page.keyboard.press(' ');
      await eventually(async () => (await readerTop()) !== top, { timeout: 5000 });
    }
    check(pages > 1, `Space pages through the long article (${pages} pages)`);
    await page.keyboard.press(' ');
    await shownTitle('甲二');
    check(await readerTop() === 0, 'the next article starts at its top');
    await page.keyboard.press('u');
    await shownTitle('甲三');
    await page.keyboard.press('u');
    await shownTitle('乙一');
    check(await treeItem('乙源').getAttribute('aria-selected') === 'true', 'u went on to the next feed with unread articles');
  }

  // 4. After a reload the last view and article are back, and the audio
  // player follows the theme.
  {
    await page.evaluate(() => localStorage.setItem('tl-theme', 'dark'));
    await page.reload();
    await shownTitle('乙一');
    check(await treeItem('乙源').getAttribute('aria-selected') === 'true', 'the last feed is selected again');
    check(await row('乙一').getAttribute('aria-selected') === 'true', 'the last article is selected again');
    const audio = page.locator('.reader-body audio');
    // The body is drawn again once its marks are in: ask until the answer holds.
    const scheme = (want) => eventually(() => audio.evaluate((el) => getComputedStyle(el).colorScheme).catch(() => ''),
      { timeout: 10000, accept: (v) => v === want });
    if (await ok('the article has its audio player')(audio.waitFor({ state: 'attached' }))) {
      await ok('the player is drawn dark in the dark theme')(scheme('dark'));
      await page.evaluate(() => localStorage.setItem('tl-theme', 'light'));
      await page.reload();
      await shownTitle('乙一');
      await ok('and light in the light theme')(scheme('light'));
    }
  }

  // 5. The panes are resized by dragging or with the keys, and keep their
  // widths after a reload; the settings index is built from the sections.
  {
    const width = (sel) => page.locator(sel).evaluate((el) => Math.round(el.getBoundingClientRect().width));
    const side = await width('.sidebar');
    const handle = page.getByRole('separator', { name: '调整侧栏宽度' });
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + 200, { steps: 4 });
    await page.mouse.up();
    check(await width('.sidebar') === side + 60, `dragging widens the sidebar by 60 px (${side} → ${await width('.sidebar')})`);
    const listWidth = await width('.list-pane');
    await page.getByRole('separator', { name: '调整文章列表宽度' }).focus();
    await page.keyboard.press('ArrowLeft');
    check(await width('.list-pane') === listWidth - 16, 'ArrowLeft narrows the list');
    await page.reload();
    await tree.waitFor();
    check(await width('.sidebar') === side + 60 && await width('.list-pane') === listWidth - 16, 'the widths outlive a reload');
    check(await page.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth), 'the page stays as wide as the window');

    await page.getByRole('button', { name: '设置' }).click();
    const index = page.getByRole('navigation', { name: '设置目录' });
    await ok('the settings have an index')(index.getByRole('link').first().waitFor());
    const headings = await page.locator('.settings-body > section > h2').allInnerTexts();
    const links = await index.getByRole('link').allInnerTexts();
    check(links.length >= 10 && JSON.stringify(links) === JSON.stringify(headings), `the index names every section in order (${links})`);
    const lastTitle = headings.at(-1);
    await index.getByRole('link', { name: lastTitle, exact: true }).click();
    const target = page.locator('.settings-body > section > h2').last();
    check(await target.evaluate((el) => el === document.activeElement), 'the chosen section has the focus');
    check(await target.evaluate((el) => { const r = el.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }),
      'and is in sight');
    await page.getByRole('button', { name: '返回阅读' }).click();
  }

  // 6. An AI answer shows its Markdown as markup, with raw HTML left as text.
  {
    const profile = await call('add_ai_profile', { name: '本地', protocol: 'openai-chat', baseUrl: `${base}/v1`, apiKey: 'sk-local' });
    await call('set_ai_assignment', { feature: 'summarize', profileId: profile.id, model: 'm' });
    await shownTitle('乙一');
    await page.getByRole('toolbar', { name: 'AI' }).getByRole('button', { name: /AI 摘要/ }).click();
    await ok('the summary reaches the chat server')(eventually(() => chat.open));
    const answer = '## 要点\n\n- **河水** 很清\n- 编号 `R1`\n\n见[原文](https://example.com/post) <b>粗</b><img src=x onerror="window.__hit=1">\n';
    chat.open.end(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: answer } }] })}\n\ndata: [DONE]\n\n`);
    const text = page.getByRole('region', { name: 'AI 摘要' }).locator('.ai-text');
    await ok('the answer is drawn')(text.locator('h2').filter({ hasText: '要点' }).waitFor());
    const drawn = await text.evaluate((el) => ({
      items: el.querySelectorAll('ul > li').length,
      strong: el.querySelector('li strong')?.textContent,
      code: el.querySelector('li code')?.textContent,
      link: el.querySelector('a')?.getAttribute('href'),
      target: el.querySelector('a')?.getAttribute('target'),
      raw: el.querySelectorAll('b, img').length,
      text: el.textContent,
    }));
    check(drawn.items === 2 && drawn.strong === '河水' && drawn.code === 'R1', `lists, emphasis and code are drawn (${JSON.stringify(drawn)})`);
    check(drawn.link === 'https://example.com/post' && drawn.target === '_blank', 'the link is a link that leaves the page');
    check(drawn.raw === 0 && drawn.text.includes('<b>粗</b>'), 'raw HTML stays text');
    check(await page.evaluate(() => window.__hit === undefined), 'nothing in the answer ran');
  }
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
  await session.close();
  await server.close();
}
finish();
