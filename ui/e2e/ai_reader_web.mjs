// The reader's AI panel in headless Chromium through the web host, against
// an OpenAI-compatible chat server on 127.0.0.1 that streams only when this
// script tells it to: an unassigned feature points to the settings, a
// summary shows its first words before the stream ends, a stored summary
// shows again without a provider call, a stopped summary stays stopped while
// the backend finishes, a chat carries its turns, the digest streams, and a
// provider failure shows the backend's text and can be tried again. Only
// what asks the provider anew is offered again: another language or a retry.
// A finished digest is kept, listed with its date, opened, pinned against
// its expiry and deleted.
// Usage: node ai_reader_web.mjs <tessaloom> <screenshot directory>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { command, openReader, serve, tally } from './reader_support.mjs';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();
const WAIT = 30000;

// Resolves when `cond()` holds, polled with a deadline.
async function until(cond, what) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The chat server: each streamed request is held open until the script
// sends its pieces and ends it.
const chat = {
  requests: [],
  open: null,
  closed: 0,
  fail: null,
  send(text) {
    this.open.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`);
  },
  end() {
    this.open.end('data: [DONE]\n\n');
    this.open = null;
  },
};

let base = '';
// Within the digest's last 24 hours.
const published = Date.now() - 3600000;
const articles = [1, 2, 3].map((i) => ({
  title: `第${i}篇：河边的观察`,
  body: `<p>第${i}篇的正文。今天的河水很清，编号 R${i}。</p>`,
}));
const server = await serve((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/feed.xml') {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(`<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>河边</title><link>${base}/</link><description>d</description>
${articles.map((a, i) => `<item><title>${a.title}</title><link>${base}/post/${i + 1}</link><guid>${base}/post/${i + 1}</guid>
<pubDate>${new Date(published - (3 - i) * 60000).toUTCString()}</pubDate><description>${a.body.replace(/</g, '&lt;')}</description></item>`).join('\n')}
</channel></rss>`);
  } else if (path === '/v1/chat/completions' && req.method === 'POST') {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      chat.requests.push({ ...JSON.parse(body), authorization: req.headers.authorization });
      if (chat.fail) {
        res.writeHead(chat.fail.status, { 'Content-Type': 'application/json' });
        res.end(chat.fail.body);
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.flushHeaders();
      res.on('close', () => chat.closed++);
      chat.open = res;
    });
  } else {
    res.writeHead(404);
    res.end();
  }
});
base = server.base;

const reader = await openReader(program);
const { app, page, errors } = reader;
const call = (name, args) => command(page, name, args);
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const rows = page.getByRole('listbox', { name: '文章' }).getByRole('option');
const panel = page.getByRole('region', { name: 'AI 摘要' });
const answer = panel.locator('.ai-answer');
const answerText = () => panel.locator('.ai-text').textContent({ timeout: WAIT });
const openArticle = async (i) => {
  await rows.filter({ hasText: `第${i}篇` }).click();
  await page.locator(`.reader-body[data-id]`).filter({ hasText: `R${i}` }).waitFor({ timeout: WAIT });
};
const summarize = () => page.getByRole('toolbar', { name: 'AI' }).getByRole('button', { name: /AI 摘要/ }).click();

try {
  await page.goto(app.url);
  await page.getByRole('tree', { name: '订阅源' }).waitFor({ timeout: WAIT });
  for (const f of (await call('list_feeds')).ok.filter((x) => x.is_system)) {
    await call('set_feed_muted', { feedId: f.id, muted: true });
  }
  const feed = (await call('add_feed', { url: `${base}/feed.xml`, folderId: null })).ok;
  await call('refresh_feed_cmd', { feedId: feed.id });
  await page.reload();
  await ok('the three articles are listed')(until(async () => (await rows.count()) === 3, 'three rows'));
  const listed = (await call('list_articles', { scope: { feed_id: feed.id }, limit: 10, offset: 0 })).ok;
  const idOf = (i) => listed.find((a) => a.title.startsWith(`第${i}篇`)).id;

  // No model assigned yet: the backend's words, and a way to the settings.
  await openArticle(1);
  await summarize();
  const alert = panel.getByRole('alert');
  await ok('an unassigned summary fails')(alert.waitFor({ timeout: WAIT }));
  check((await alert.textContent()).includes('AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置'),
    `the unassigned text is the backend's (${await alert.textContent()})`);
  await alert.getByRole('button', { name: '前往设置' }).click();
  await ok('the settings open')(page.getByRole('heading', { name: '设置', level: 1 }).waitFor({ timeout: WAIT }));
  // At the section the message names, not at the top.
  const assign = page.getByRole('heading', { name: 'AI 功能分配' });
  await ok('the assignment section is drawn')(assign.waitFor({ timeout: WAIT }));
  await ok('the settings open at AI 功能分配')(until(async () => {
    const [at, head] = await Promise.all([assign.boundingBox(), page.locator('.settings-header').boundingBox()]);
    return at && head && at.y >= head.y + head.height - 2 && at.y < head.y + head.height + 80;
  }, 'the assignment heading under the settings header'));
  await page.getByRole('button', { name: '返回阅读' }).click();

  // A profile on the chat server, assigned to the summary.
  const profile = await call('add_ai_profile', { name: '本地', protocol: 'openai-chat', baseUrl: `${base}/v1`, apiKey: 'sk-local-test' });
  check(profile.ok?.id > 0, `a profile is added (${JSON.stringify(profile)})`);
  const assigned = await call('set_ai_assignment', { feature: 'summarize', profileId: profile.ok.id, model: 'fake-model' });
  check(assigned.err === undefined, `the summary is assigned (${JSON.stringify(assigned)})`);

  // The first piece is on screen while the stream is still open.
  await openArticle(1);
  await summarize();
  await ok('the summary request reaches the provider')(until(() => chat.open, 'a streamed request'));
  const asked = chat.requests.at(-1);
  check(asked.stream === true && asked.model === 'fake-model', `a streamed request for the model (${JSON.stringify(asked).slice(0, 200)})`);
  check(JSON.stringify(asked.messages).includes('R1'), 'the article text is sent');
  check(asked.authorization === 'Bearer sk-local-test', `the stored key is sent (${asked.authorization})`);
  chat.send('要点一：河水很清');
  await ok('the first delta shows before the end')(
    panel.locator('.ai-text').filter({ hasText: '要点一：河水很清' }).waitFor({ timeout: WAIT }));
  check(await answer.getAttribute('data-phase') === 'streaming', 'the answer is still streaming');
  check(await panel.getByRole('button', { name: '停止' }).isVisible(), 'a running answer can be stopped');
  await page.screenshot({ path: join(shots, 'summary_streaming.png') });
  chat.send('。\n要点二：编号 R1。\n');
  chat.end();
  await ok('the summary finishes')(panel.locator('.ai-answer[data-phase="done"]').waitFor({ timeout: WAIT }));
  check(await answerText() === '要点一：河水很清。\n要点二：编号 R1。\n', `the deltas join untrimmed (${JSON.stringify(await answerText())})`);

  // Back on the same article the summary shows without asking the provider.
  const before = chat.requests.length;
  await openArticle(2);
  await openArticle(1);
  await summarize();
  await ok('the summary shows again')(
    panel.locator('.ai-answer[data-phase="done"] .ai-text').filter({ hasText: '要点二：编号 R1。' }).waitFor({ timeout: WAIT }));
  check(chat.requests.length === before, 'a cached summary makes no provider request');
  // Asking again in the same language would only replay the cached answer: nothing offers it.
  const again = panel.locator('.ai-panel-head button').filter({ hasNotText: '×' });
  check(await again.count() === 0, `a finished answer offers no replay (${await again.allTextContents()})`);
  // Another language is a new request, and the panel offers it.
  const langBox = page.getByRole('combobox', { name: '输出语言' });
  await langBox.selectOption('English');
  const inEnglish = panel.getByRole('button', { name: '改用English生成' });
  await ok('another language offers a new answer')(inEnglish.waitFor({ timeout: WAIT }));
  await inEnglish.click();
  await ok('the English summary reaches the provider')(until(() => chat.open && chat.requests.length > before, 'an English request'));
  check(JSON.stringify(chat.requests.at(-1).messages).includes('输出语言：English'), 'the new request asks for English');
  chat.send('Point one: the river is clear.');
  chat.end();
  await ok('the English summary finishes')(
    panel.locator('.ai-answer[data-phase="done"] .ai-text').filter({ hasText: 'Point one' }).waitFor({ timeout: WAIT }));
  check(await again.count() === 0, 'the new answer offers no replay either');
  await langBox.selectOption('中文');

  // Stopped mid-stream: what came stays, what the backend still sends does not show.
  await openArticle(2);
  await summarize();
  await ok('the second summary reaches the provider')(until(() => chat.open, 'a second streamed request'));
  chat.send('半句');
  await ok('the half sentence shows')(panel.locator('.ai-text').filter({ hasText: '半句' }).waitFor({ timeout: WAIT }));
  await panel.getByRole('button', { name: '停止' }).click();
  await ok('the answer shows as stopped')(panel.locator('.ai-answer[data-phase="stopped"]').waitFor({ timeout: WAIT }));
  check(await panel.getByRole('status').textContent() === '已停止', 'the stopped answer says so');
  const closedBefore = chat.closed;
  chat.send('，后半句不该出现');
  chat.end();
  // The backend reads the stream to its end and keeps the reply.
  await ok('the backend finishes the stopped call')(until(async () => {
    if (chat.closed === closedBefore) return false;
    return (await call('ai_article_results', { articleId: idOf(2) })).ok?.some((x) => x.kind === 'summary');
  }, 'the stopped call to end'));
  // Drawn as Markdown: one paragraph, and the line break after it.
  check(await answerText() === '半句\n', `nothing after the stop shows (${JSON.stringify(await answerText())})`);
  check(await answer.getAttribute('data-phase') === 'stopped', 'the answer stays stopped');

  // A chat carries its earlier turns; the digest sends the unread titles.
  await openArticle(1);
  await page.getByRole('toolbar', { name: 'AI' }).getByRole('button', { name: 'AI 对话' }).click();
  const chatPanel = page.getByRole('region', { name: 'AI 对话' });
  const askChat = async (q, reply) => {
    const n = chat.requests.length;
    await chatPanel.getByRole('textbox', { name: '问题' }).fill(q);
    await chatPanel.getByRole('button', { name: '发送' }).click();
    await until(() => chat.open && chat.requests.length > n, 'a chat request');
    chat.send(reply);
    chat.end();
    await chatPanel.locator('.ai-turn-assistant').filter({ hasText: reply }).waitFor({ timeout: WAIT });
    return chat.requests.at(-1).messages.map((m) => [m.role, m.content]);
  };
  await ok('the first chat answer shows')(askChat('河水为什么清？', '因为上游下了雨。'));
  const turns = await askChat('还有呢？', '还有水草。');
  check(JSON.stringify(turns.slice(1)) === JSON.stringify([
    ['user', '河水为什么清？'], ['assistant', '因为上游下了雨。'], ['user', '还有呢？']]),
  `the second question carries the first turn (${JSON.stringify(turns)})`);
  await page.getByRole('button', { name: '未读简报' }).click();
  const digest = page.getByRole('dialog', { name: '未读简报' });
  const n = chat.requests.length;
  await digest.getByRole('button', { name: '生成简报' }).click();
  await ok('the digest asks the provider')(until(() => chat.open && chat.requests.length > n, 'a digest request'));
  check(JSON.stringify(chat.requests.at(-1).messages).includes('第3篇：河边的观察'), 'the digest sends the unread titles');
  chat.send('简报：三篇都写河水。');
  chat.end();
  await ok('the digest finishes')(digest.locator('.ai-answer[data-phase="done"]').filter({ hasText: '简报：三篇都写河水。' })
    .waitFor({ timeout: WAIT }));
  const inRange = (await call('count_unread_in_range', { feedId: null, sinceHours: 24 })).ok;
  await ok('the dialog counts the range\'s unread articles')(
    digest.getByText(`这段时间有 ${inRange} 篇未读文章`, { exact: true }).waitFor({ timeout: WAIT }));

  // Kept: listed with its date and lifetime, opened again, pinned, unpinned, deleted.
  const kept = digest.getByRole('region', { name: '已保存的简报列表' });
  await digest.getByRole('button', { name: '保存简报' }).click();
  await ok('the digest is saved')(digest.getByText('已保存', { exact: true }).waitFor({ timeout: WAIT }));
  const digests = async () => (await call('list_digests')).ok;
  const stored = await digests();
  check(stored.length === 1 && stored[0].content === '简报：三篇都写河水。' && stored[0].range_hours === 24
    && stored[0].feed_id === null && !stored[0].keep_forever && stored[0].expires_at > stored[0].created_at,
  `the backend keeps the digest for its range (${JSON.stringify(stored)})`);
  const entry = kept.getByRole('listitem');
  const pad = (v) => String(v).padStart(2, '0');
  const day = (unix) => { const d = new Date(unix * 1000); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; };
  const shown = await entry.textContent();
  check(shown.includes(day(stored[0].created_at)) && shown.includes('全部订阅源 · 1 天') && shown.includes('保留至'),
    `the entry shows its date, range and expiry (${shown})`);
  await entry.getByRole('button', { name: '永久保留' }).click();
  await ok('the pin reaches the backend')(until(async () => (await digests())[0]?.keep_forever === true, 'a kept digest'));
  check((await digests())[0].expires_at === null, 'a pinned digest has no expiry');
  await ok('the entry shows it is pinned')(entry.getByText('永久保留', { exact: true }).waitFor({ timeout: WAIT }));
  await entry.getByRole('button', { name: '取消永久保留' }).click();
  await ok('the unpin gives back a lifetime')(until(async () => {
    const d = (await digests())[0];
    return d && !d.keep_forever && d.expires_at >= Math.floor(Date.now() / 1000) + 86400 - 120;
  }, 'an expiring digest'));
  await digest.getByRole('button', { name: '关闭' }).click();
  await page.getByRole('button', { name: '未读简报' }).click();
  await ok('the kept digest is listed when the dialog opens again')(entry.waitFor({ timeout: WAIT }));
  await entry.getByRole('button', { name: '打开' }).click();
  await ok('the kept digest opens')(digest.getByRole('region', { name: '已保存的简报', exact: true })
    .filter({ hasText: '简报：三篇都写河水。' }).waitFor({ timeout: WAIT }));
  await page.screenshot({ path: join(shots, 'digest_kept.png') });
  // A digest kept for good is deleted only after a question; cancelled, it stays.
  await entry.getByRole('button', { name: '永久保留' }).click();
  await ok('pinned again')(until(async () => (await digests())[0]?.keep_forever === true, 'a kept digest'));
  const question = page.getByRole('dialog', { name: '删除简报' });
  await entry.getByRole('button', { name: '删除' }).click();
  await ok('deleting asks first')(question.waitFor({ timeout: WAIT }));
  check((await question.textContent()).includes('永久保留') && (await digests()).length === 1,
    `the question names the pin and nothing is gone yet (${await question.textContent()})`);
  await question.getByRole('button', { name: '取消' }).click();
  await ok('cancelled, the question goes')(question.waitFor({ state: 'detached', timeout: WAIT }));
  check((await digests()).length === 1 && await entry.count() === 1, 'cancelled: the digest stays');
  await entry.getByRole('button', { name: '删除' }).click();
  await question.getByRole('button', { name: '删除' }).click();
  await ok('the deleted digest leaves the list')(kept.getByText('还没有保存的简报').waitFor({ timeout: WAIT }));
  await ok('the focus comes back to the digest dialog')(until(() => page.evaluate(
    () => !!document.activeElement?.closest('[role="dialog"][aria-label="未读简报"]')), 'the focus in the dialog'));
  check((await digests()).length === 0, 'the backend has no digest left');
  await digest.getByRole('button', { name: '关闭' }).click();

  // A provider failure shows the backend's text.
  chat.fail = { status: 429, body: '{"error":{"message":"quota gone"}}' };
  await openArticle(3);
  await summarize();
  const failure = panel.getByRole('alert');
  await ok('the provider failure shows')(failure.waitFor({ timeout: WAIT }));
  const text = await failure.locator('.error-text').textContent();
  check(text.startsWith('AI 调用失败: OpenAI Chat HTTP 429 额度耗尽或触发限流') && text.includes('quota gone'),
    `the failure is the backend's text (${text})`);
  check(!(await failure.getByRole('button', { name: '前往设置' }).isVisible()), 'a provider failure offers no settings link');
  await page.screenshot({ path: join(shots, 'summary_error.png') });
  // A failed run stored nothing: trying again asks the provider.
  chat.fail = null;
  const failedAt = chat.requests.length;
  await panel.getByRole('button', { name: '重试' }).click();
  await ok('the retry reaches the provider')(until(() => chat.open && chat.requests.length > failedAt, 'a retried request'));
  chat.send('要点：第三篇。');
  chat.end();
  await ok('the retried summary finishes')(
    panel.locator('.ai-answer[data-phase="done"] .ai-text').filter({ hasText: '要点：第三篇。' }).waitFor({ timeout: WAIT }));
  check(errors.length === 0, `no script errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run stopped: ${e.stack ?? e}`);
} finally {
  await reader.close();
  await server.close();
  finish();
}
