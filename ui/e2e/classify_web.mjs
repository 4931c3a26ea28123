// AI classification through the web host in headless Chromium: labels saved
// in the settings screen, a run against a fake OpenAI-compatible server on
// 127.0.0.1 that shows its progress and its end, the tag counts in the
// sidebar opening their articles, and a failing provider's text on screen.
// Usage: node classify_web.mjs <tessaloom>
import { execFileSync } from 'node:child_process';
import { command, databasePath, eventually, openReader, serve, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const WAIT = { timeout: 30000 };

const articles = [
  { title: '芯片新闻', tag: '科技' },
  { title: '足球比赛', tag: '体育' },
  { title: '股市行情', tag: '财经' },
];

// Requests after the first wait here until the test has seen the progress.
let held = [];
let holding = true;
let failing = false;
let requests = 0;
const release = () => {
  holding = false;
  for (const go of held) go();
  held = [];
};
const server = await serve((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/feed.xml') {
      res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
      res.end(`<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>分类测试</title>
<link>${base}/</link><description>d</description>
${articles.map((a, i) => `<item><title>${a.title}</title><link>${base}/a/${i}</link><guid>${base}/a/${i}</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 1, 0, i)).toUTCString()}</pubDate><description>正文 ${i}</description></item>`).join('\n')}
</channel></rss>`);
      return;
    }
    if (path !== '/v1/chat/completions') {
      res.writeHead(404);
      res.end();
      return;
    }
    const answer = () => {
      if (failing) {
        res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'provider down', type: 'server_error' } }));
        return;
      }
      const user = JSON.parse(body).messages.at(-1).content;
      const tag = articles.find((a) => user.startsWith(a.title))?.tag ?? '';
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'c1', object: 'chat.completion', created: 1, model: 'fake',
        choices: [{ index: 0, message: { role: 'assistant', content: '```json\n' + JSON.stringify({ tag }) + '\n```' }, finish_reason: 'stop' }],
      }));
    };
    if (holding && requests++ > 0) held.push(answer);
    else answer();
  });
});
const base = server.base;

const session = await openReader(program);
const { data, app, browser, page } = session;
page.setDefaultTimeout(30000);
try {
  await page.goto(app.url);
  const added = await command(page, 'add_feed', { url: `${base}/feed.xml`, folderId: null });
  check(added.ok !== undefined, `the feed is added: ${JSON.stringify(added.err)}`);
  const fetched = await command(page, 'refresh_feed_cmd', { feedId: added.ok?.id ?? 0 });
  check(String(fetched.ok).startsWith('fetched:3'), `its articles are fetched: ${JSON.stringify(fetched)}`);
  // No profile commands yet: the profile and its assignment go straight into the store.
  execFileSync('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
cur = db.execute("INSERT INTO ai_profiles (name, protocol, base_url, api_key, models, created_at) VALUES ('Fake', 'openai-chat', ?, '', '[\\"fake\\"]', 0)", (sys.argv[2],))
db.execute("INSERT INTO ai_assignments (feature, profile_id, model) VALUES ('classify', ?, 'fake')", (cur.lastrowid,))
db.commit()
`, databasePath(data), `${base}/v1`]);

  await page.reload();
  // The stored labels arrive only after the user has typed: they must not replace the typing.
  let releaseLoad;
  const loadHeld = new Promise((resolve) => { releaseLoad = resolve; });
  let loadDone;
  const loadAnswered = new Promise((resolve) => { loadDone = resolve; });
  await page.route('**/__cmd/get_classify_config', async (route) => {
    await loadHeld;
    await route.continue();
    loadDone();
  }, { times: 1 });
  await page.getByRole('button', { name: '设置' }).click();
  const section = page.locator('section[aria-labelledby="settings-classify"]');
  await section.locator('#classify-labels').fill('科技\n 体育 \n\n财经');
  // The section asks for the tag counts only once it has dealt with the labels.
  const tagsAsked = page.waitForRequest('**/__cmd/list_tag_counts', WAIT).catch(() => {});
  releaseLoad();
  await loadAnswered;
  await tagsAsked;
  check(await section.locator('#classify-labels').inputValue() === '科技\n 体育 \n\n财经',
    'a late load of the stored labels keeps what was typed');
  await section.getByRole('button', { name: '保存标签' }).click();
  await ok('the labels are stored trimmed, blanks dropped')(eventually(async () =>
    JSON.stringify((await command(page, 'get_classify_config')).ok?.labels) === '["科技","体育","财经"]'));

  await section.getByRole('button', { name: '开始分类' }).click();
  const status = section.getByRole('status', { name: '分类进度' });
  await ok('the run shows its progress')(status.filter({ hasText: '已处理 1/3' }).waitFor(WAIT));
  await ok('with a cancel button while it runs')(section.getByRole('button', { name: '取消分类' }).waitFor(WAIT));
  release();
  await ok('the run ends with its count')(section.getByText('分类完成，共处理 3 篇').waitFor(WAIT));
  check(await section.getByRole('button', { name: '取消分类' }).count() === 0, 'no cancel button after the end');
  await ok('the tags reach the store')(eventually(async () =>
    ((await command(page, 'list_tag_counts')).ok ?? []).map((t) => `${t.tag}:${t.count}`).join(' ') ===
      '科技:1 体育:1 财经:1'));

  await page.getByRole('button', { name: '返回阅读' }).click();
  const tags = page.getByRole('navigation', { name: 'AI 标签' });
  const tech = tags.getByRole('button', { name: /科技/ });
  await ok('the sidebar lists the tags with their counts')(tech.filter({ hasText: '1' }).waitFor(WAIT));
  await tech.click();
  await ok('a tag opens its articles')(page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('[role="listbox"] [role="option"]')];
    return rows.length === 1 && rows[0].textContent.includes('芯片新闻');
  }, null, WAIT));

  // A provider that fails ends the run with its own text on screen.
  failing = true;
  await page.getByRole('button', { name: '设置' }).click();
  await section.getByRole('button', { name: '删除标签 科技' }).click();
  await ok('a deleted tag leaves the labels')(eventually(async () =>
    JSON.stringify((await command(page, 'get_classify_config')).ok?.labels) === '["体育","财经"]'));
  // The screen's own notice of the deletion must be in before the run's error can follow it.
  await ok('the deletion is confirmed on screen')(section.getByText('标签“科技”已删除').waitFor(WAIT));
  await section.getByRole('button', { name: '开始分类' }).click();
  const shown = await ok('the provider failure is shown as the backend words it')(
    section.getByRole('alert').filter({ hasText: 'AI 调用失败: OpenAI Chat HTTP 500' }).waitFor(WAIT));
  if (!shown) console.error(`the section reads: ${await section.innerText()}`);
} catch (e) {
  check(false, `unexpected: ${e.message.split('\n')[0]}`);
} finally {
  await session.close();
  await server.close();
}
finish();
