// The highlights-and-notes export through the web host in headless Chromium:
// a highlight and a note made in the reader (colours announced by name, the
// note readable in the page), then the article's notes and all notes exported. A page is never handed a path, so it downloads the file;
// with the save dialog answered for it (as the desktop host would), the file
// is written where the dialog said. Archives are read back by Python's zipfile.
// Usage: node marks_export_web.mjs <tessaloom>
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, dataDir, launch, startProgram, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const WAIT = { timeout: 30000 };
const readZip = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'zip', 'read_zip.py');

const items = [
  { title: '重点文章', body: '<p>第一段有一句重要的话。</p><p>第二段需要批注。</p>' },
  { title: '普通文章', body: '<p>什么也没有。</p>' },
];
const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const server = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(`<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>笔记测试</title>
<link>${base}/</link><description>d</description>
${items.map((it, i) => `<item><title>${it.title}</title><link>${base}/a/${i}</link><guid>${base}/a/${i}</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 2, 0, i)).toUTCString()}</pubDate><description>${esc(it.body)}</description></item>`).join('\n')}
</channel></rss>`);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const out = mkdtempSync(join(tmpdir(), 'tl-marks-export-'));
process.on('exit', () => rmSync(out, { recursive: true, force: true }));
const zipEntries = (path) => JSON.parse(execFileSync('python3', [readZip, path]).toString()).entries;

// Selects `text` inside the article body the way a reader's drag would, and lets
// the body see the mouse come up.
const selectInBody = (page, text) => page.evaluate((wanted) => {
  const body = document.querySelector('.reader-body');
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = n.data.indexOf(wanted);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(n, at);
    range.setEnd(n, at + wanted.length);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    body.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    return true;
  }
  return false;
}, text);

// Clicks `button` and resolves with the browser's download: its name and text bytes.
async function download(page, button) {
  const [got] = await Promise.all([page.waitForEvent('download', WAIT), button.click()]);
  const path = await got.path();
  return { name: got.suggestedFilename(), path, text: readFileSync(path, 'utf8') };
}

const data = dataDir();
const app = await startProgram(program, data);
const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(30000);
try {
  await page.goto(app.url);
  const added = await command(page, 'add_feed', { url: `${base}/feed.xml`, folderId: null });
  check(added.ok !== undefined, `the feed is added: ${JSON.stringify(added.err)}`);
  const fetched = await command(page, 'refresh_feed_cmd', { feedId: added.ok?.id ?? 0 });
  check(String(fetched.ok).startsWith('fetched:2'), `its articles are fetched: ${JSON.stringify(fetched)}`);
  const listed = (await command(page, 'list_articles', { scope: {}, limit: 10, offset: 0 })).ok ?? [];
  const marked = listed.find((a) => a.title === items[0].title);
  await page.reload();

  // A highlight and a note, made the way a reader makes them.
  await page.locator('[role="listbox"] [role="option"]').filter({ hasText: items[0].title }).click();
  const reader = page.getByRole('region', { name: '阅读' });
  await reader.locator('.reader-body').getByText('重要的话').waitFor(WAIT);
  check(await reader.locator('.marks-export').count() === 0, 'an article without marks offers no notes export');
  check(await selectInBody(page, '一句重要的话'), 'the first passage is selected');
  const swatches = await reader.getByRole('toolbar', { name: '标记' }).getByRole('button', { name: /^高亮/ })
    .evaluateAll((all) => all.map((b) => b.getAttribute('aria-label')));
  check(JSON.stringify(swatches) === JSON.stringify(['高亮：黄色', '高亮：绿色', '高亮：蓝色', '高亮：粉色']),
    `the colours are announced by name (${JSON.stringify(swatches)})`);
  await reader.getByRole('button', { name: '高亮：黄色' }).click();
  await ok('the highlight is drawn')(reader.locator('mark.tl-mark').first().waitFor(WAIT));
  check(await selectInBody(page, '需要批注'), 'the second passage is selected');
  await reader.getByRole('toolbar', { name: '标记' }).getByRole('button', { name: '笔记' }).click();
  await page.getByLabel('笔记内容').fill('第一行\n第二行');
  await page.getByRole('dialog', { name: '笔记' }).getByRole('button', { name: '保存' }).click();
  await ok('the note is drawn')(reader.locator('mark.tl-note').waitFor(WAIT));
  // Readable in the page, not only as a tooltip: listed under the article, and what the mark is described by.
  const notes = reader.getByRole('complementary', { name: '本文笔记' });
  await ok('the note is listed under the article')(notes.getByText('第一行\n第二行').waitFor(WAIT));
  check(await reader.locator('mark.tl-note').evaluate((m) =>
    document.getElementById(m.getAttribute('aria-describedby') ?? '')?.textContent) === '第一行\n第二行',
  'the mark is described by its note');
  await reader.locator('mark.tl-note').focus();
  await page.keyboard.press('Enter');
  await ok('Enter on the mark opens its note')(page.getByRole('dialog', { name: '笔记' }).waitFor(WAIT));
  check(await page.getByLabel('笔记内容').inputValue() === '第一行\n第二行', 'with the note in the box');
  await page.getByRole('dialog', { name: '笔记' }).getByRole('button', { name: '取消' }).click();
  await ok('the note dialog closes')(page.getByRole('dialog', { name: '笔记' }).waitFor({ state: 'detached', ...WAIT }));

  const bar = reader.getByRole('group', { name: '导出本文笔记' });
  await ok('the article offers its notes for export')(bar.getByText('本文有 2 条标记').waitFor(WAIT));
  const one = await download(page, bar.getByRole('button', { name: '导出本文笔记…' }));
  check(one.name === `Tessaloom-notes-${marked?.id}.md`, `the page downloads the article's document (${one.name})`);
  check(one.text.includes(`# ${items[0].title}\n\n来源：笔记测试\n\n## 1. 高亮\n\n> 一句重要的话\n`)
    && one.text.includes('## 2. 批注\n\n> 需要批注\n\n批注：\n\n第一行  \n第二行\n'),
    `the document lists the highlight and the note in order:\n${one.text}`);
  await ok('the reader confirms the download')(
    bar.getByRole('status').filter({ hasText: `已下载 ${one.name}（1 篇文章，2 条标记）` }).waitFor(WAIT));

  // The settings export every article's notes; only the marked one has any.
  await page.getByRole('button', { name: '设置' }).click();
  const section = page.locator('section[aria-labelledby="settings-marks-export"]');
  const exportAll = section.getByRole('button', { name: '导出笔记…' });
  const all = await download(page, exportAll);
  check(all.name === 'Tessaloom-notes.md.zip', `all notes download as one archive (${all.name})`);
  const allEntries = zipEntries(all.path);
  check(allEntries.length === 1 && allEntries[0].name.startsWith('笔记测试/2026-01-02-重点文章-')
    && allEntries[0].text === one.text, `the archive holds the article's document (${JSON.stringify(allEntries.map((e) => e.name))})`);

  // From here the save dialog answers with a path, as the desktop's does.
  let chosen = null;
  await page.route('**/__cmd/shell%3Adialog_save', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: chosen }) }));

  chosen = join(out, 'all.html.zip');
  await section.locator('#marks-export-format').selectOption('html');
  await exportAll.click();
  await ok('the written archive is confirmed with its counts and path')(
    section.getByRole('status').filter({ hasText: `已导出 1 篇文章的 2 条标记到 ${chosen}` }).waitFor(WAIT));
  const html = existsSync(chosen) ? zipEntries(chosen) : [];
  check(html.length === 1 && html[0].name.endsWith(`-${marked?.id}.html`)
    && html[0].text.includes('<h2>2. 批注</h2>\n<blockquote class="marker" style="--mark-color:#ffd54f">需要批注</blockquote>'),
    `the archive holds the HTML document (${JSON.stringify(html.map((e) => e.name))})`);

  chosen = join(out, 'starred.zip');
  await section.locator('#marks-export-scope').selectOption('starred');
  await exportAll.click();
  await ok('a scope without marks shows the backend\'s text')(
    section.getByRole('alert').filter({ hasText: '记录不存在: 所选范围没有已保存的高亮或批注' }).waitFor(WAIT));
  check(!existsSync(chosen), 'and writes nothing');

  await page.getByRole('button', { name: '返回阅读' }).click();
  chosen = join(out, 'one.html');
  const barAgain = page.getByRole('region', { name: '阅读' }).getByRole('group', { name: '导出本文笔记' });
  await barAgain.getByLabel('笔记格式').selectOption('html');
  await barAgain.getByRole('button', { name: '导出本文笔记…' }).click();
  await ok('the reader confirms the written document')(
    barAgain.getByRole('status').filter({ hasText: `已导出 1 篇文章的 2 条标记到 ${chosen}` }).waitFor(WAIT));
  const written = existsSync(chosen) ? readFileSync(chosen, 'utf8') : '';
  check(written.startsWith('<!DOCTYPE html>') && written.includes('<p class="note">批注：\n第一行\n第二行</p>'),
    'the HTML document is where the dialog said');
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
  await app.stop();
  server.close();
}
finish();
