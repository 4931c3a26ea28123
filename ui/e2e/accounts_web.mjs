// Remote accounts in headless Chromium through the web host, against a
// recording Miniflux server on 127.0.0.1: a refused key, a closed port and an
// address without the API each say what to check, then the account is added through the settings screen (with the
// plain http warning) and synced at once, its folder and feed appear in the
// sidebar, an article is read and starred and the next sync uploads both; a
// failing sync shows its error until a good one; a feed is subscribed on the
// account from the subscribe dialog and unsubscribed through the remove
// action; a rename keeps the stored key; the account is removed. No command
// reply the page got ever holds the key.
// Usage: node accounts_web.mjs <tessaloom> <screenshot directory>
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();

const TOKEN = 'mf-key-7f3a9c1e';
const ENTRIES = 203; // two pages of 200
const feeds = [{ id: 11, title: '远方的博客', category: { id: 3, title: '技术' } }];
const entries = new Map();
for (let id = 1; id <= ENTRIES; id++) {
  entries.set(id, {
    id, feed_id: 11, title: `第${id}条：山间来信`, url: `https://far.example/posts/${id}`, author: '远方',
    content: `<p>第${id}条的正文。</p>`,
    published_at: new Date(Date.UTC(2026, 0, 1, 0, 0, id)).toISOString().replace('.000Z', 'Z'),
    status: 'unread', starred: false,
  });
}
// What the program asked for, in order.
const log = [];
const unauthorised = [];
let failFeeds = false;
const feedJson = (f) => ({
  id: f.id, feed_url: `https://far.example/${f.id}.xml`, site_url: 'https://far.example/', title: f.title,
  category: f.category,
});
const reply = (res, status, body) => {
  res.writeHead(status, body === undefined ? {} : { 'Content-Type': 'application/json' });
  res.end(body === undefined ? undefined : JSON.stringify(body));
};
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    log.push({ method: req.method, path, query: Object.fromEntries(url.searchParams), body });
    if (req.headers['x-auth-token'] !== TOKEN) {
      unauthorised.push(`${req.method} ${path}`);
      return reply(res, 401, { error_message: 'Access Unauthorized' });
    }
    let m;
    if (req.method === 'GET' && path === '/v1/me') return reply(res, 200, { id: 1, username: 'reader' });
    if (req.method === 'GET' && path === '/v1/categories') return reply(res, 200, [{ id: 3, title: '技术' }]);
    if (req.method === 'GET' && path === '/v1/feeds')
      return failFeeds ? reply(res, 500, { error_message: 'boom' }) : reply(res, 200, feeds.map(feedJson));
    if (req.method === 'POST' && path === '/v1/feeds') {
      const id = 12 + feeds.length - 1;
      feeds.push({ id, title: '新订阅的源', category: { id: 3, title: '技术' } });
      return reply(res, 201, { feed_id: id });
    }
    if (req.method === 'DELETE' && (m = /^\/v1\/feeds\/(\d+)$/.exec(path))) {
      const at = feeds.findIndex((f) => f.id === Number(m[1]));
      if (at < 0) return reply(res, 404, { error_message: 'not found' });
      feeds.splice(at, 1);
      return reply(res, 204);
    }
    if (req.method === 'GET' && path === '/v1/entries') {
      const limit = Number(url.searchParams.get('limit'));
      const offset = Number(url.searchParams.get('offset'));
      const all = [...entries.values()].filter((e) => feeds.some((f) => f.id === e.feed_id));
      return reply(res, 200, { total: all.length, entries: all.slice(offset, offset + limit) });
    }
    if (req.method === 'PUT' && path === '/v1/entries') {
      const { entry_ids: ids, status } = JSON.parse(body);
      for (const id of ids) if (entries.has(id)) entries.get(id).status = status;
      return reply(res, 204);
    }
    if (req.method === 'GET' && (m = /^\/v1\/entries\/(\d+)$/.exec(path))) {
      const e = entries.get(Number(m[1]));
      return e ? reply(res, 200, e) : reply(res, 404, { error_message: 'not found' });
    }
    if (req.method === 'PUT' && (m = /^\/v1\/entries\/(\d+)\/bookmark$/.exec(path))) {
      const e = entries.get(Number(m[1]));
      if (!e) return reply(res, 404, { error_message: 'not found' });
      e.starred = !e.starred;
      return reply(res, 204);
    }
    reply(res, 404, { error_message: 'no such route' });
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const endpoint = `http://127.0.0.1:${server.address().port}/`;

const data = dataDir();
const app = await startProgram(program, data);
const browser = await launch();
const page = await browser.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
// Every command reply the page receives, to look for the key afterwards.
const replies = [];
page.on('response', (r) => {
  if (r.url().includes('/__cmd/')) replies.push(r.text().then((t) => [r.url(), t], () => [r.url(), '']));
});
const call = (name, args) => command(page, name, args);
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const T = { timeout: 30000 };
// Polls `probe` until it gives a truthy value or the deadline passes; its last value either way.
const until = (probe, ms = 30000) => eventually(probe, { timeout: ms }).catch((e) => e.last);
const tree = page.getByRole('tree', { name: '订阅源' });
const treeItem = (name) => tree.getByRole('treeitem').filter({ hasText: name });
const section = page.getByRole('region', { name: '设置' });
const accountItem = page.getByRole('listitem', { name: '我的 Miniflux' });
const WARNING = '这是未加密的 http 地址：密码或 API 密钥会以明文在网络上传输。';

try {
  await page.goto(app.url);
  await ok('the tree appears')(tree.waitFor(T));
  // The built-in announcements feed points outside this machine: passes leave it out.
  for (const f of (await call('list_feeds')).ok.filter((x) => x.is_system))
    await call('set_feed_muted', { feedId: f.id, muted: true });

  await page.getByRole('button', { name: '设置' }).click();
  await section.waitFor(T);
  await page.getByRole('button', { name: '添加账户' }).click();
  const form = page.getByRole('form', { name: '添加账户' });
  await form.waitFor(T);
  await form.getByLabel('服务类型').selectOption('miniflux');
  await form.getByLabel('账户名称').fill('我的 Miniflux');
  await form.getByLabel('服务器地址').fill(endpoint);
  check(await form.getByText(WARNING).isVisible(), 'the form warns that the http endpoint sends the key in clear');
  await form.getByLabel('服务器地址').fill(`https://127.0.0.1:${server.address().port}/`);
  check(await form.getByText(WARNING).count() === 0, 'an https endpoint gets no warning');
  await form.getByLabel('服务器地址').fill(endpoint);

  // A wrong key: the login's own failure text, and no account.
  await form.getByLabel('API 密钥（或密码）').fill('wrong-key');
  await form.getByRole('button', { name: '登录并添加' }).click();
  const refused = form.getByRole('alert');
  await ok('a refused login says the key is wrong')(
    refused.filter({ hasText: '登录失败：请检查 API 密钥' }).waitFor(T));
  check((await call('list_accounts')).ok?.length === 0, 'a refused login adds no account');
  check(await form.getByLabel('账户名称').inputValue() === '我的 Miniflux', 'the form keeps what was typed');

  // No server at the address, then a server without the API there: a reason
  // and what to check lead, the library's words wait under 详细信息.
  await form.getByLabel('API 密钥（或密码）').fill(TOKEN);
  const closed = createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const closedPort = closed.address().port;
  await new Promise((r) => closed.close(r));
  const loginLines = [
    [`http://127.0.0.1:${closedPort}/`, '连接服务器失败：请检查服务器地址和端口是否正确，并确认服务正在运行、本机能够访问它', '网络请求失败: '],
    [`${endpoint}nope/`, '服务器上没有找到 API（HTTP 404），服务器地址很可能不对：Miniflux 的 API 地址就是它的网站地址', 'HTTP 状态异常: 404'],
  ];
  for (const [address, lead, detail] of loginLines) {
    await form.getByLabel('服务器地址').fill(address);
    await form.getByRole('button', { name: '登录并添加' }).click();
    const line = refused.filter({ hasText: lead });
    if (!await ok(`${address} says ${lead}`)(line.waitFor(T))) continue;
    const details = line.locator('details');
    check(await details.getByText(detail).isHidden(), `${address}: the library's words are folded away`);
    await details.locator('summary').click();
    check(await details.getByText(detail).isVisible(), `${address}: 详细信息 opens to them`);
  }
  await form.screenshot({ path: join(shots, 'accounts_login_error.png') });
  await form.getByLabel('服务器地址').fill(endpoint);
  await form.screenshot({ path: join(shots, 'accounts_form.png') });
  await form.getByRole('button', { name: '登录并添加' }).click();
  await ok('the new account is listed')(accountItem.waitFor(T));
  await ok('the form closes')(form.waitFor({ state: 'detached', ...T }));
  check(await accountItem.getByText(WARNING).isVisible(), 'the listed account carries the http warning');
  const accounts = (await call('list_accounts')).ok;
  check(accounts?.length === 1 && accounts[0].kind === 'miniflux' && accounts[0].endpoint === endpoint.replace(/\/$/, ''),
    `one miniflux account, its endpoint stored without the trailing slash (${JSON.stringify(accounts)})`);
  check(accounts && !('credential' in accounts[0]), 'the account record has no credential member');

  await ok('a new account syncs at once')(accountItem.getByText(/^同步完成：1 个订阅源，203 篇文章/).waitFor(T));
  await ok('the last sync time is shown')(page.waitForFunction(
    () => ![...document.querySelectorAll('.accounts-item dd')].some((d) => d.textContent === '从未同步'), null, T));
  const offsets = log.filter((r) => r.path === '/v1/entries' && r.method === 'GET').map((r) => r.query.offset);
  check(offsets.includes('0') && offsets.includes('200'), `entries were paged at 0 and 200 (${offsets})`);
  await page.screenshot({ path: join(shots, 'accounts_settings.png'), fullPage: true });

  // The account, its folder and its feed in the sidebar, nested in that order.
  await page.getByRole('button', { name: '返回阅读' }).click();
  const accountNode = treeItem('我的 Miniflux');
  await ok('the account is in the tree')(accountNode.waitFor(T));
  await ok('with its folder and feed')(treeItem('远方的博客').waitFor(T));
  const levels = await tree.getByRole('treeitem').evaluateAll((items) =>
    items.map((i) => [i.querySelector('.tree-label')?.firstChild?.textContent, i.getAttribute('aria-level')]));
  const at = levels.findIndex(([l]) => l === '我的 Miniflux');
  check(JSON.stringify(levels.slice(at, at + 3)) === JSON.stringify([['我的 Miniflux', '1'], ['技术', '2'], ['远方的博客', '3']]),
    `account, folder, feed at levels 1, 2, 3 (${JSON.stringify(levels.slice(at))})`);
  check(await accountNode.locator('.tree-count').textContent() === String(ENTRIES), 'the account counts its unread articles');
  await page.screenshot({ path: join(shots, 'accounts_tree.png') });
  await accountNode.click();
  await ok('the account node lists the account\'s articles')(page.getByRole('heading', { name: '我的 Miniflux' }).waitFor(T));
  await ok('with their rows')(page.getByRole('listbox', { name: '文章' }).getByRole('option').first().waitFor(T));

  // Read the newest article, then star it.
  await treeItem('远方的博客').click();
  const list = page.getByRole('listbox', { name: '文章' });
  const first = list.getByRole('option').first();
  await ok('the feed\'s articles are listed')(first.waitFor(T));
  const title = await first.locator('.row-title').textContent();
  const entryId = Number(/第(\d+)条/.exec(title)?.[1]);
  check(entryId === ENTRIES, `the newest entry is listed first (${title})`);
  await first.click();
  const reader = page.getByRole('region', { name: '阅读' });
  await ok('the article opens with its text')(reader.locator('.reader-body').filter({ hasText: `第${entryId}条的正文` }).waitFor(T));
  await ok('and becomes read')(page.waitForFunction(() =>
    document.querySelector('[role="option"][aria-selected="true"]')?.classList.contains('read'), null, T));
  await reader.getByRole('button', { name: '☆ 加星标' }).click();
  await ok('the star shows')(reader.getByRole('button', { name: '★ 已加星标' }).waitFor(T));
  const stored = await until(async () =>
    (await call('list_articles', { scope: { starred: true }, limit: 5, offset: 0 })).ok?.some((a) => a.title === title));
  check(stored, 'the star is stored');

  // The next sync uploads the read mark and the star.
  await page.getByRole('button', { name: '设置' }).click();
  await accountItem.getByRole('button', { name: '立即同步' }).click();
  await ok('the second sync reports')(accountItem.getByText(/^同步完成/).waitFor(T));
  const starUploaded = await until(() =>
    log.some((r) => r.method === 'PUT' && r.path === `/v1/entries/${entryId}/bookmark`) && entries.get(entryId).starred);
  check(starUploaded, `the star was uploaded as a bookmark toggle of entry ${entryId}`);
  const readUploaded = await until(() => log.some((r) => r.method === 'PUT' && r.path === '/v1/entries'
    && JSON.stringify(JSON.parse(r.body)) === JSON.stringify({ entry_ids: [entryId], status: 'read' })));
  check(readUploaded, 'the read mark was uploaded');
  check(log.filter((r) => r.path.endsWith('/bookmark')).length === 1, 'the star went up once');

  // A failing pass: the reply's text now, the recorded error on the row
  // until a pass succeeds.
  failFeeds = true;
  await accountItem.getByRole('button', { name: '立即同步' }).click();
  await ok('a failed sync shows the server\'s status')(accountItem.locator('.settings-notice-error').filter({ hasText: '500' }).waitFor(T));
  const recorded = accountItem.locator('.accounts-error');
  await ok('and the recorded error')(recorded.waitFor(T));
  check(await recorded.textContent() === '同步失败：请检查服务器地址、用户名和密码', `the row's error (${await recorded.textContent()})`);
  failFeeds = false;
  await accountItem.getByRole('button', { name: '立即同步' }).click();
  await ok('a good sync clears it')(recorded.waitFor({ state: 'detached', ...T }));
  await page.getByRole('button', { name: '返回阅读' }).click();

  // Subscribe on the account from the subscribe dialog; the sync's event
  // brings the new feed into the tree.
  await page.getByRole('button', { name: '＋ 添加订阅' }).click();
  const dialog = page.getByRole('dialog', { name: '添加订阅' });
  await dialog.getByRole('textbox').fill('https://far.example/new.xml');
  await dialog.getByLabel('订阅到').selectOption({ label: '账户：我的 Miniflux' });
  check(await dialog.getByLabel('文件夹').count() === 0, 'an account subscription offers no local folder');
  await dialog.screenshot({ path: join(shots, 'accounts_subscribe.png') });
  await dialog.getByRole('button', { name: '订阅', exact: true }).click();
  await ok('the dialog closes')(dialog.waitFor({ state: 'detached', ...T }));
  const posted = log.find((r) => r.method === 'POST' && r.path === '/v1/feeds');
  check(posted && JSON.parse(posted.body).feed_url === 'https://far.example/new.xml', 'the server got the feed URL');
  await ok('the new feed appears under the account')(treeItem('新订阅的源').waitFor(T));

  // Unsubscribe through the feed's remove action.
  await treeItem('新订阅的源').click({ button: 'right' });
  await page.getByRole('menuitem', { name: '取消订阅…' }).click();
  const confirm = page.getByRole('dialog', { name: '删除订阅' });
  check(/在账户的服务器上取消订阅/.test(await confirm.textContent()), 'the confirmation says the server subscription goes');
  await confirm.getByRole('button', { name: '删除', exact: true }).click();
  await ok('the feed leaves the tree')(treeItem('新订阅的源').waitFor({ state: 'detached', ...T }));
  check(log.some((r) => r.method === 'DELETE' && r.path === '/v1/feeds/12'), 'the server got the unsubscribe');

  // A rename with the key field left empty logs in with the stored key.
  await page.getByRole('button', { name: '设置' }).click();
  await accountItem.getByRole('button', { name: '编辑' }).click();
  const edit = page.getByRole('form', { name: '编辑账户“我的 Miniflux”' });
  await edit.waitFor(T);
  check(await edit.getByLabel('API 密钥（或密码）').inputValue() === '', 'the stored key is not shown back');
  check(await edit.getByLabel('服务器地址').getAttribute('readonly') !== null, 'the server cannot be changed on an edit');
  await edit.getByLabel('账户名称').fill('旧的 Miniflux');
  const logins = log.filter((r) => r.path === '/v1/me').length;
  await edit.getByRole('button', { name: '保存' }).click();
  const renamed = page.getByRole('listitem', { name: '旧的 Miniflux' });
  await ok('the renamed account is listed')(renamed.waitFor(T));
  check(log.filter((r) => r.path === '/v1/me').length === logins + 1, 'the rename logged in again');

  // Remove the account after the confirmation; its feeds go with it.
  await renamed.getByRole('button', { name: '删除', exact: true }).click();
  await renamed.getByRole('button', { name: '确认删除' }).click();
  await ok('the account leaves the list')(renamed.waitFor({ state: 'detached', ...T }));
  const left = await until(async () => !(await call('list_feeds')).ok?.some((f) => f.account_id !== null));
  check(left, 'the account\'s feeds are removed with it');
  await page.getByRole('button', { name: '返回阅读' }).click();
  await ok('and the tree forgets it')(treeItem('旧的 Miniflux').waitFor({ state: 'detached', ...T }));

  check(unauthorised.length === 1 && unauthorised[0] === 'GET /v1/me', `only the wrong key was refused (${unauthorised})`);
  const texts = await Promise.all(replies);
  check(texts.length > 10, `the page's replies were seen (${texts.length})`);
  const leaked = texts.filter(([, t]) => t.includes(TOKEN) || t.includes('wrong-key')).map(([u]) => u);
  check(leaked.length === 0, `no command reply holds the key (${leaked})`);
  check(errors.length === 0, `no page errors (${errors})`);
} catch (e) {
  check(false, `the run stopped: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close().catch(() => {});
  await app.stop();
  server.close();
}
finish();
