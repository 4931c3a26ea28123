// The RSS-Bridge panel of the local-services section in headless Chromium
// through the web host, with a fake `docker` first on PATH whose `run` starts
// the fake bridge on the published port and whose `cp` keeps the installed
// script, and with the X lookups pointed at a local document and resolver:
// the deployment's status text, the script published on loopback only and
// written privately, the X login saved sealed and hot-applied, its check,
// an X account subscribed through the bridge and refreshed, and the clear.
// Usage: node xbridge_web.mjs <tessaloom> <screenshot directory>
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, databasePath, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();
const here = dirname(fileURLToPath(import.meta.url));

// The query-id document and the resolver.
const lookups = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  if (req.url.startsWith('/API.json'))
    res.end(JSON.stringify({ graphql: { UserByScreenName: { queryId: 'fakeUbsn' }, UserTweets: { queryId: 'fakeTweets' } } }));
  else res.end(JSON.stringify({ Status: 0, Answer: [] }));
});
await new Promise((resolve) => lookups.listen(0, '127.0.0.1', resolve));
process.env.TL_TEST_ONLY_X_LOOKUP_BASE = `http://127.0.0.1:${lookups.address().port}`;

const bin = mkdtempSync(join(tmpdir(), 'tl-fake-docker-'));
const state = join(bin, 'state.json');
const calls = join(bin, 'calls.log');
const installed = join(bin, 'installed.php');
const bridgeLog = join(bin, 'bridge.log');
writeFileSync(join(bin, 'docker'), `#!${process.execPath}
const fs = require('fs'), net = require('net'), { spawn } = require('child_process');
const args = process.argv.slice(2);
fs.appendFileSync(${JSON.stringify(calls)}, JSON.stringify(args) + '\\n');
const st = fs.existsSync(${JSON.stringify(state)}) ? JSON.parse(fs.readFileSync(${JSON.stringify(state)}, 'utf8')) : { cacheClears: 0 };
const save = () => fs.writeFileSync(${JSON.stringify(state)}, JSON.stringify(st));
const [a, b] = args;
if (a === 'info') { process.stdout.write('27.0.0-fake\\n'); process.exit(0); }
if (a === '--version') { process.stdout.write('Docker version 27.0.0-fake\\n'); process.exit(0); }
if (a === 'image' && b === 'inspect') process.exit(0);
if (a === 'port') {
  if (b === 'rss-bridge' && st.port) { process.stdout.write('127.0.0.1:' + st.port + '\\n'); process.exit(0); }
  process.stderr.write('Error: No such container: ' + b + '\\n'); process.exit(1);
}
if (a === 'inspect') {
  if (st.pid) { process.stdout.write('true\\n'); process.exit(0); }
  process.stderr.write('Error: No such object: ' + args[args.length - 1] + '\\n'); process.exit(1);
}
if (a === 'rm') { if (st.pid) { try { process.kill(st.pid); } catch {} } st.port = null; st.pid = null; save(); process.exit(0); }
if (a === 'cp') {
  const src = args[1];
  st.copies = (st.copies || []).concat([{ src, file: fs.statSync(src).mode & 0o777, dir: fs.statSync(require('path').dirname(src)).mode & 0o777 }]);
  fs.copyFileSync(src, ${JSON.stringify(installed)});
  save(); process.exit(0);
}
if (a === 'exec' && args[2] === 'sh') { st.cacheClears += 1; save(); process.exit(0); }
// As root in the container: the script's mode and owner as the PHP workers find them.
if (a === 'exec' && args[1] === '-u' && args[2] === '0' && args[4] === 'chmod') { fs.chmodSync(${JSON.stringify(installed)}, parseInt(args[5], 8)); process.exit(0); }
if (a === 'exec' && args[1] === '-u' && args[2] === '0' && args[4] === 'chown') { st.owner = args[5]; save(); process.exit(0); }
if (a === 'exec' || a === 'restart' || a === 'rmi' || a === 'pull' || a === 'tag') process.exit(0);
if (a === 'run') {
  const publish = args[args.indexOf('-p') + 1];
  const m = /^127\\.0\\.0\\.1:(\\d+):80$/.exec(publish);
  if (!m) { process.stderr.write('fake docker: publish ' + publish + ' is not loopback\\n'); process.exit(125); }
  const child = spawn(process.execPath, [${JSON.stringify(join(here, 'xbridge_fake_bridge.mjs'))}, m[1], ${JSON.stringify(installed)}, ${JSON.stringify(bridgeLog)}],
    { detached: true, stdio: 'ignore' });
  child.unref();
  st.port = Number(m[1]); st.pid = child.pid; save();
  // Until the fake service listens, or 30 s; a service that never starts fails the run.
  const deadline = Date.now() + 30000;
  const tryConnect = () => { const s = net.connect(st.port, '127.0.0.1', () => { s.end(); process.stdout.write('b41d9e\\n'); process.exit(0); });
    s.on('error', () => {
      if (Date.now() > deadline) { process.stderr.write('fake docker: the service never listened\\n'); process.exit(125); }
      setTimeout(tryConnect, 50);
    }); };
  tryConnect();
} else { process.stderr.write('fake docker: no rule for ' + args.join(' ') + '\\n'); process.exit(1); }
`);
chmodSync(join(bin, 'docker'), 0o755);
process.on('exit', () => {
  try {
    const st = JSON.parse(readFileSync(state, 'utf8'));
    if (st.pid) process.kill(st.pid);
  } catch {}
});
process.env.PATH = `${bin}:${process.env.PATH}`;

const data = dataDir();
const app = await startProgram(program, data);
const browser = await launch();
const page = await browser.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
const call = (name, args) => command(page, name, args);
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const T = { timeout: 30000 };
const until = (probe, ms = 30000) => eventually(probe, { timeout: ms }).catch((e) => e.last);
const panel = page.getByLabel('RSS-Bridge', { exact: true });
const loginForm = panel.getByRole('form', { name: 'X 登录态' });
const dockerCalls = () => readFileSync(calls, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const st = () => JSON.parse(readFileSync(state, 'utf8'));
const script = () => readFileSync(installed, 'utf8');
const stored = (key) => execFileSync('sqlite3', [databasePath(data), `SELECT value FROM settings WHERE key = '${key}'`]).toString().trim();

try {
  await page.goto(app.url);
  await page.getByRole('tree', { name: '订阅源' }).waitFor(T);
  for (const f of (await call('list_feeds')).ok.filter((x) => x.is_system))
    await call('set_feed_muted', { feedId: f.id, muted: true });
  await page.getByRole('button', { name: '设置' }).click();
  await ok('the bridge panel is shown')(panel.waitFor(T));
  await ok('no login is configured yet')(loginForm.getByText('未配置', { exact: true }).waitFor(T));

  // The status sits on its fields' text line.
  const statusBox = await loginForm.locator('.local-services-x-state').boundingBox();
  const fieldBox = await loginForm.getByLabel('auth_token').boundingBox();
  check(Math.abs(statusBox.y + statusBox.height / 2 - (fieldBox.y + fieldBox.height / 2)) <= 2,
    `"X 登录态" sits on its fields' line (${JSON.stringify(statusBox)} vs ${JSON.stringify(fieldBox)})`);

  // No bridge yet: subscribing says what to do instead of adding a dead feed.
  await panel.getByLabel('X 账号', { exact: true }).fill('@NASA');
  await panel.getByRole('button', { name: '订阅 X 账号' }).click();
  await ok('subscribing first checks the bridge')(panel.getByText('RSS-Bridge 还没有部署：请先点「一键部署」').waitFor(T));
  check(!(await call('list_feeds')).ok.some((f) => f.url.includes('bridge=TwitterBridge')), 'no feed of a bridge that is not there');
  await panel.getByLabel('X 账号', { exact: true }).fill('');

  await panel.getByRole('button', { name: '一键部署' }).click();
  const deployed = panel.getByText(/^部署成功，实例已在本机就绪/);
  await ok('the deployment reports the ready bridge')(deployed.waitFor({ timeout: 60000 }));
  check(await deployed.textContent() === '部署成功，实例已在本机就绪；X 接口补丁已应用',
    `the status text has the script note and nothing else (${await deployed.textContent()})`);
  const run = dockerCalls().find((c) => c[0] === 'run');
  const port = Number(/^127\.0\.0\.1:(\d+):80$/.exec(run?.[5] ?? '')?.[1]);
  check(port > 0 && !run.includes('--add-host'), `published on loopback, no host pin without an address (${JSON.stringify(run)})`);
  check(script().includes("const UBSN_ID = 'fakeUbsn';") && script().includes("const USERTWEETS_ID = 'fakeTweets';"),
    'the script carries the ids of the document');
  check(script().includes("const AUTH_TOKEN = '';") && script().includes("const PROXY = '';"), 'guest mode, no proxy');
  const copy = st().copies[0];
  check(copy.file === 0o600 && copy.dir === 0o700, `the script was written privately (${copy.file.toString(8)}, ${copy.dir.toString(8)})`);
  check(!existsSync(copy.src) && !existsSync(dirname(copy.src)), 'and removed after the copy');
  check((statSync(installed).mode & 0o777) === 0o640 && st().owner === 'root:www-data',
    `inside the container the PHP workers' group may read it, nobody else (${(statSync(installed).mode & 0o777).toString(8)}, ${st().owner})`);
  const base = `http://localhost:${port}`;
  await ok('the base address follows the container')(panel.getByText(base, { exact: true }).waitFor(T));

  await loginForm.getByRole('button', { name: '校验' }).click();
  await ok('the check wants a login first')(panel.getByText('还没有配置 X 登录态，请先填写 auth_token 和 ct0').waitFor(T));

  await loginForm.getByLabel('auth_token').fill(' tok\'1 ');
  await loginForm.getByRole('button', { name: '保存登录态' }).click();
  await ok('half a login is refused')(panel.getByText('auth_token 和 ct0 要成对填写（或都留空以清除）').waitFor(T));

  await loginForm.getByLabel('auth_token').fill(' tok\'1 ');
  await loginForm.getByLabel('ct0').fill('c0\\x');
  check(await loginForm.getByLabel('ct0').getAttribute('type') === 'password', 'the cookies are not shown');
  await loginForm.getByRole('button', { name: '保存登录态' }).click();
  await ok('the login is saved and applied')(panel.getByText('登录态已保存并热更新到服务，现在刷新订阅源即可生效').waitFor(T));
  await ok('the login shows as configured')(loginForm.getByText('已配置', { exact: true }).waitFor(T));
  check(await loginForm.getByLabel('auth_token').inputValue() === '' && await loginForm.getByLabel('ct0').inputValue() === '',
    'the fields are emptied');
  check(script().includes("const AUTH_TOKEN = 'tok\\'1';") && script().includes("const CT0 = 'c0\\\\x';"),
    'the script carries the trimmed cookies, escaped');
  check(st().cacheClears === 1, 'the hot apply emptied the bridge cache');
  const sealedToken = stored('x_auth_token');
  check(sealedToken.startsWith('sealed:v1:') && !sealedToken.includes('tok'), `the cookie is stored sealed (${sealedToken.slice(0, 12)}…)`);
  check((await call('get_x_auth')).ok === true, 'get_x_auth reports the login');

  await loginForm.getByRole('button', { name: '校验' }).click();
  await ok('the check passes in logged-in mode')(panel.getByText('登录态有效，受保护账号也能拉了').waitFor(T));
  const probe = readFileSync(bridgeLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).at(-1);
  check(/^\/\?action=display&bridge=TwitterBridge&context=By\+username&u=X&norep=on&noretweet=on&format=Atom&_t=\d+$/.test(probe.target),
    `the check asks for the test account's feed (${probe.target})`);

  await panel.getByLabel('X 账号', { exact: true }).fill('  @NASA ');
  await panel.getByRole('button', { name: '订阅 X 账号' }).click();
  await ok('the account is subscribed')(panel.getByText('已订阅 @NASA').waitFor(T));
  const feedUrl = `${base}/?action=display&bridge=TwitterBridge&context=By+username&u=NASA&norep=on&noretweet=on&format=Atom`;
  const feed = (await call('list_feeds')).ok.find((f) => f.url === feedUrl);
  check(feed !== undefined, `the bridge feed ${feedUrl} is subscribed`);
  if (feed) {
    await call('refresh_feed_cmd', { feedId: feed.id });
    const refreshed = await until(async () =>
      (await call('list_articles', { scope: { feed_id: feed.id }, limit: 5, offset: 0 })).ok?.some((a) => a.title === 'NASA 的第一条推文'));
    check(refreshed, 'the account feed refreshes from the bridge');
  }
  await page.getByRole('region', { name: '设置' }).getByLabel('RSS-Bridge', { exact: true }).screenshot({ path: join(shots, 'xbridge_logged_in.png') });

  // Empty fields saved ask first; cancelled, nothing changes.
  await loginForm.getByRole('button', { name: '保存登录态' }).click();
  const confirmClear = panel.getByRole('group', { name: '确认清除登录态' });
  await ok('saving empty fields asks before clearing')(confirmClear.waitFor(T));
  check((await confirmClear.textContent()).startsWith('两个输入框都是空的'), 'the question says the fields are empty');
  await confirmClear.getByRole('button', { name: '取消' }).click();
  check(await confirmClear.count() === 0 && (await call('get_x_auth')).ok === true, 'cancelled: the login stays');
  // The clear button with text in a field: the question does not call the fields empty.
  const tokenBox = loginForm.getByLabel('auth_token', { exact: true });
  await tokenBox.fill('abc');
  await loginForm.getByRole('button', { name: '清除登录态' }).click();
  await ok('the clear button asks first')(confirmClear.waitFor(T));
  const asked = await confirmClear.textContent();
  check(!asked.includes('都是空的') && asked.includes('要清除已保存的 X 登录态吗') && asked.includes('不会保存'),
    `the question fits fields that hold text (${asked})`);
  await tokenBox.fill('');
  await ok('and follows the fields once emptied')(confirmClear.filter({ hasText: /^两个输入框都是空的/ }).waitFor(T));
  await confirmClear.getByRole('button', { name: '清除登录态' }).click();
  const cleared = await ok('the login is cleared and the bridge back in guest mode')(panel.getByText('已清除登录态并热更新到服务（回到访客模式）').waitFor(T));
  if (!cleared) console.log('notices:', await panel.locator('.settings-notice').allTextContents());
  await ok('the login shows as not configured')(loginForm.getByText('未配置', { exact: true }).waitFor(T));
  check(script().includes("const AUTH_TOKEN = '';") && script().includes("const CT0 = '';"), 'the script is back in guest mode');
  check(stored('x_auth_token') === '' && stored('x_ct0') === '', 'both settings are empty');
  // With no login stored, nothing offers to clear one.
  check(await loginForm.getByRole('button', { name: '清除登录态' }).isDisabled(), 'with no X login, 清除登录态 is not offered');
  await loginForm.getByRole('button', { name: '保存登录态' }).click();
  await ok('empty fields saved with no login ask for the cookies')(
    panel.getByText('请先填写 auth_token 和 ct0', { exact: true }).waitFor(T));
  check(await confirmClear.count() === 0, 'and nothing asks about clearing a login that is not there');
  check(errors.length === 0, `no page errors (${errors})`);
} catch (e) {
  check(false, `unexpected: ${e.stack}`);
  await page.screenshot({ path: join(shots, 'xbridge_failure.png'), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
  await app.stop();
  lookups.close();
}
finish();
