// The local-services settings section in headless Chromium through the web
// host, with a fake `docker` first on PATH whose `run` starts the fake
// official-account service on the published port, and a fake `systemctl`
// whose start of Docker Desktop brings the fake daemon up a second later:
// the window's start and the sidebar chip start Docker (the chip shows it
// starting, then ready), the service containers are started, Docker shows as
// ready in the settings, the service is asked for its login only once its
// panel opens, the service is deployed on 127.0.0.1 only, the QR login is shown and polled
// every 2.5 s until it completes, a bookshelf account and an account found by
// an article link are subscribed as "{base}/rss/{id}", and both feeds refresh
// from the fake service.
// Usage: node local_services_web.mjs <tessaloom> <screenshot directory>
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();
const here = dirname(fileURLToPath(import.meta.url));

// The fake docker: answers from its state file and records every call.
const bin = mkdtempSync(join(tmpdir(), 'tl-fake-docker-'));
const state = join(bin, 'state.json');
const calls = join(bin, 'calls.log');
const serviceLog = join(bin, 'service.log');
const daemonFlag = join(bin, 'daemon-started');
// While this file exists the daemon is gone: every call but --version says so.
const daemonGone = join(bin, 'daemon-gone');
writeFileSync(join(bin, 'docker'), `#!${process.execPath}
const fs = require('fs'), net = require('net'), { spawn } = require('child_process');
const args = process.argv.slice(2);
fs.appendFileSync(${JSON.stringify(calls)}, JSON.stringify(args) + '\\n');
const st = fs.existsSync(${JSON.stringify(state)}) ? JSON.parse(fs.readFileSync(${JSON.stringify(state)}, 'utf8')) : {};
const save = () => fs.writeFileSync(${JSON.stringify(state)}, JSON.stringify(st));
const [a, b] = args;
if (fs.existsSync(${JSON.stringify(daemonGone)}) && a !== '--version') {
  process.stderr.write('Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\\n');
  process.exit(1);
}
if (a === 'info') {
  // The daemon answers a second after Docker Desktop was started.
  const up = fs.existsSync(${JSON.stringify(daemonFlag)}) && Date.now() - Number(fs.readFileSync(${JSON.stringify(daemonFlag)}, 'utf8')) >= 1000;
  if (up) { process.stdout.write('27.0.0-fake\\n'); process.exit(0); }
  process.stderr.write('Cannot connect to the Docker daemon\\n'); process.exit(1);
}
if (a === '--version') { process.stdout.write('Docker version 27.0.0-fake\\n'); process.exit(0); }
if (a === 'image' && b === 'inspect') process.exit(0);
if (a === 'inspect') {
  if (st.pid) { process.stdout.write('true\\n'); process.exit(0); }
  process.stderr.write('Error: No such object: ' + args[args.length - 1] + '\\n'); process.exit(1);
}
if (a === 'port') {
  if (st.port) { process.stdout.write('127.0.0.1:' + st.port + '\\n'); process.exit(0); }
  process.stderr.write('Error: No such container: ' + b + '\\n'); process.exit(1);
}
if (a === 'rm') { if (st.pid) { try { process.kill(st.pid); } catch {} } st.port = null; st.pid = null; save(); process.exit(0); }
if (a === 'run') {
  const publish = args[args.indexOf('-p') + 1];
  const m = /^127\\.0\\.0\\.1:(\\d+):8001$/.exec(publish);
  if (!m) { process.stderr.write('fake docker: publish ' + publish + ' is not loopback\\n'); process.exit(125); }
  const child = spawn(process.execPath, [${JSON.stringify(join(here, 'wemp_fake_service.mjs'))}, m[1], ${JSON.stringify(serviceLog)}],
    { detached: true, stdio: 'ignore' });
  child.unref();
  st.port = Number(m[1]); st.pid = child.pid; save();
  // Until the fake service listens, or 30 s; a service that never starts fails the run.
  const deadline = Date.now() + 30000;
  const tryConnect = () => { const s = net.connect(st.port, '127.0.0.1', () => { s.end(); process.stdout.write('c0ffee\\n'); process.exit(0); });
    s.on('error', () => {
      if (Date.now() > deadline) { process.stderr.write('fake docker: the service never listened\\n'); process.exit(125); }
      setTimeout(tryConnect, 50);
    }); };
  tryConnect();
} else if (a === 'rmi' || a === 'start' || a === 'tag' || a === 'pull') process.exit(0);
else { process.stderr.write('fake docker: no rule for ' + args.join(' ') + '\\n'); process.exit(1); }
`);
chmodSync(join(bin, 'docker'), 0o755);
writeFileSync(join(bin, 'systemctl'), `#!${process.execPath}
const fs = require('fs');
const args = process.argv.slice(2);
fs.appendFileSync(${JSON.stringify(calls)}, JSON.stringify(['systemctl', ...args]) + '\\n');
if (args.join(' ') !== '--user start docker-desktop') process.exit(1);
if (!fs.existsSync(${JSON.stringify(daemonFlag)})) fs.writeFileSync(${JSON.stringify(daemonFlag)}, String(Date.now()));
`);
chmodSync(join(bin, 'systemctl'), 0o755);
const dockerCalls = () => readFileSync(calls, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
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
const section = page.getByRole('region', { name: '设置' }).locator('section', { has: page.getByRole('heading', { name: '本地服务' }) });
const requests = () => (existsSync(serviceLog) ? readFileSync(serviceLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);

try {
  await page.goto(app.url);
  await page.getByRole('tree', { name: '订阅源' }).waitFor(T);
  for (const f of (await call('list_feeds')).ok.filter((x) => x.is_system))
    await call('set_feed_muted', { feedId: f.id, muted: true });

  const chip = page.locator('.sidebar-foot').getByRole('button', { name: /^Docker：/ });
  await ok('the chip shows Docker starting')(chip.and(page.getByRole('button', { name: 'Docker：启动中…' })).waitFor(T));
  await ok('the chip shows Docker ready once it answers')(page.getByRole('button', { name: 'Docker：已就绪' }).waitFor({ timeout: 60000 }));
  check((await chip.getAttribute('title')) === 'Docker 27.0.0-fake', 'the chip names the version');
  const started = await until(() => {
    const got = dockerCalls().map((c) => c.join(' '));
    return got.includes('systemctl --user start docker-desktop') && got.indexOf('start we-mp-rss') >= 0
      && got.indexOf('start we-mp-rss') < got.indexOf('start rss-bridge');
  });
  check(started, 'Docker Desktop was started and then the service containers, we-mp-rss first');

  await page.getByRole('button', { name: '设置' }).click();
  await ok('the local services section is shown')(section.waitFor(T));
  await ok('Docker shows as ready with its version')(section.getByText('Docker 已就绪（27.0.0-fake）').waitFor(T));

  // The screen's slips: the chip on its button's line, sub-headings below the heading's size.
  const box = async (l) => l.boundingBox();
  const mid = (b) => b.y + b.height / 2;
  const chipBox = await box(section.locator('.local-services-docker .settings-notice'));
  const startBox = await box(section.locator('.local-services-docker button'));
  check(Math.abs(mid(chipBox) - mid(startBox)) <= 2, `the Docker chip sits on its button's line (${mid(chipBox)} vs ${mid(startBox)})`);
  const size = (l) => l.evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
  const h2 = await size(section.getByRole('heading', { name: '本地服务', level: 2 }));
  for (const h of await section.locator('h3').all())
    check(await size(h) < h2, `the sub-heading "${await h.textContent()}" is smaller than the section's heading`);

  // Nothing deployed yet: the QR button says so at once, not after the retries.
  await section.getByText('登录与订阅').click();
  const asked = Date.now();
  await section.getByRole('button', { name: '获取二维码' }).click();
  await ok('the QR button shows it is at work')(section.getByText('正在获取二维码…').waitFor({ timeout: 1000 }));
  await ok('a missing service is named at once')(section.getByText('公众号服务还没有部署：请先点「部署公众号服务」').waitFor(T));
  check(Date.now() - asked < 3000, `the missing service was named within a few seconds (${Date.now() - asked} ms)`);
  check(!requests().some((r) => r.target === '/api/v1/wx/weread/qr/code'), 'no QR code was asked of a service that is not there');
  await section.getByText('登录与订阅').click();

  await section.getByRole('button', { name: '部署公众号服务' }).click();
  await ok('the deployment reports the ready service')(section.getByText(/^部署成功，服务已在本机就绪/).waitFor({ timeout: 60000 }));
  const runArgs = dockerCalls().find((a) => a[0] === 'run');
  const port = Number(/^127\.0\.0\.1:(\d+):8001$/.exec(runArgs?.[5] ?? '')?.[1]);
  check(runArgs?.length === 15 && port > 0, `docker run got 15 arguments publishing on loopback (${JSON.stringify(runArgs)})`);
  const base = `http://localhost:${port}`;
  await ok('the base address follows the container')(section.getByText(base, { exact: true }).waitFor(T));
  const tasksCreated = await until(() => requests().some((r) => r.method === 'POST' && r.target === '/api/v1/wx/message_tasks'));
  check(tasksCreated, 'the deployment created the automatic collection task');
  const authAsks = () => requests().filter((r) => r.target === '/api/v1/wx/weread').length;
  // The panel's ask from before the deployment may still be in its connect
  // retries when the service comes up, and then lands first: the ask that
  // counts is one after the deployment made its collection task.
  const asksAfterDeploy = () => {
    const all = requests();
    const made = all.findIndex((r) => r.method === 'POST' && r.target === '/api/v1/wx/message_tasks');
    return made < 0 ? 0 : all.slice(made).filter((r) => r.target === '/api/v1/wx/weread').length;
  };
  check(await until(() => asksAfterDeploy() === 1), `the opened panel asks the fresh service for its login (${asksAfterDeploy()} asks after the deployment)`);
  const asksBefore = authAsks();

  // Settings opened again: the panel is closed and the service is not asked
  // until it opens; an ask made at the opening would come before the panel's.
  const lookups = () => dockerCalls().filter((c) => c[0] === 'port').length;
  const lookupsBefore = lookups();
  await page.getByRole('button', { name: '返回阅读' }).click();
  await page.getByRole('button', { name: '设置' }).click();
  await ok('the settings show Docker again')(section.getByText('Docker 已就绪（27.0.0-fake）').waitFor(T));
  check(await until(() => lookups() > lookupsBefore), 'the reopened settings look up the base address');
  await section.getByText('登录与订阅').click();
  check(await until(() => authAsks() > asksBefore), 'opening the panel asks the service');
  check(authAsks() === asksBefore + 1, `only the panel asked, not the opened settings (${authAsks() - asksBefore} asks)`);

  const login = requests().find((r) => r.target === '/api/v1/wx/auth/login');
  check(login?.body === 'username=admin&password=qorvy%40574', `the login is the form of the build's credentials (${login?.body})`);

  // The page's clock stands still from here, so each poll comes only when
  // the test lets the time run: nothing is inferred from waiting.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await section.getByRole('button', { name: '获取二维码' }).click();
  const qr = section.getByRole('img', { name: '登录二维码' });
  await ok('the QR image is shown')(qr.waitFor(T));
  const loaded = await until(() => qr.evaluate((img) => img.complete && img.naturalWidth > 0).catch(() => false));
  check(loaded, 'the QR image loads from the service');
  check((await qr.getAttribute('src'))?.startsWith(`${base}/static/qrcode.png?t=`), 'the QR image lies under the base address');
  await section.screenshot({ path: join(shots, 'local_services_qr.png') });
  const polls = () => requests().filter((r) => r.target === '/api/v1/wx/weread/qr/status').length;
  await page.clock.runFor(2400);
  check(polls() === 0, 'no poll before 2.5 s');
  await page.clock.runFor(100);
  check(await until(() => polls() === 1), 'the first poll comes 2.5 s after the code');
  // The next poll is timed from the answer; the panel closes before it. The
  // page learns of the close from the toggle event, which comes after the
  // click: the time runs only once it has come.
  await section.locator('details.local-services-panel').evaluate((d) => {
    window.__panelToggled = new Promise((resolve) => d.addEventListener('toggle', resolve, { once: true }));
  });
  await section.getByText('登录与订阅').click();
  await page.evaluate(() => window.__panelToggled);
  await page.clock.runFor(60000);
  const afterClose = polls();
  await page.clock.runFor(60000);
  check(afterClose === 1 && polls() === 1, `the closed panel polls no more (${afterClose} then ${polls()})`);
  await section.getByText('登录与订阅').click();
  await page.clock.runFor(2500);
  await page.clock.resume();
  await ok('the polled login completes once the panel is open again')(section.getByText('授权成功，可以添加公众号了').waitFor(T));
  check(requests().some((r) => r.target === '/api/v1/wx/weread/qr/over'), 'the completed login is closed');

  const shelf = section.getByRole('list', { name: '书架公众号' });
  await ok('the bookshelf lists its official account')(shelf.getByRole('listitem', { name: '山间公众号' }).waitFor(T));
  check(await shelf.getByRole('listitem').count() === 1, 'ordinary books are left out');
  await shelf.getByRole('listitem', { name: '山间公众号' }).getByRole('button', { name: '订阅' }).click();
  await ok('the account is marked subscribed')(shelf.getByRole('button', { name: '已订阅' }).waitFor(T));

  await section.getByLabel('公众号文章链接').fill('  https://mp.weixin.qq.com/s?__biz=MzFar==&mid=1&idx=1#rd  ');
  await section.getByRole('button', { name: '添加公众号' }).click();
  await ok('the article\'s account is subscribed')(section.getByText('已订阅「远方号」').waitFor(T));
  check(await section.getByLabel('公众号文章链接').inputValue() === '', 'the link field is cleared');
  const lookup = requests().find((r) => r.target.startsWith('/api/v1/wx/mps/by_article'));
  const wanted = '/api/v1/wx/mps/by_article?' + new URLSearchParams({ url: 'https://mp.weixin.qq.com/s?__biz=MzFar==&mid=1&idx=1#rd' });
  check(lookup?.target === wanted, `the link reaches the service whole (${lookup?.target})`);
  const add = requests().find((r) => r.method === 'POST' && r.target === '/api/v1/wx/mps');
  check(add?.body === '{"avatar":"","mp_cover":"","mp_id":"MzFar==","mp_intro":"","mp_name":"远方号"}', `the add body (${add?.body})`);
  await section.screenshot({ path: join(shots, 'local_services_done.png') });

  for (const id of ['MP_WXS_hill', 'MP_WXS_far']) {
    const feed = (await call('list_feeds')).ok.find((f) => f.url === `${base}/rss/${id}`);
    check(feed !== undefined, `the feed ${base}/rss/${id} is subscribed`);
    if (!feed) continue;
    await call('refresh_feed_cmd', { feedId: feed.id });
    const articles = await until(async () =>
      (await call('list_articles', { scope: { feed_id: feed.id }, limit: 5, offset: 0 })).ok?.some((a) => a.title === `第一篇 ${id}`));
    check(articles, `the feed of ${id} refreshes from the service`);
  }

  // Docker goes away: the deployments are offered no more, with the reason,
  // and a daemon failure gets a Chinese lead.
  writeFileSync(daemonGone, '');
  await page.getByRole('button', { name: '返回阅读' }).click();
  await page.getByRole('button', { name: '设置' }).click();
  await ok('the settings see Docker gone')(section.getByText('未检测到运行中的 Docker').waitFor(T));
  const reason = 'Docker 没有运行：请先点上面的「启动 Docker」';
  for (const name of ['部署公众号服务', '一键部署']) {
    const button = section.getByRole('button', { name });
    check(await button.isDisabled(), `${name} is disabled while Docker is not running`);
    check(await button.getAttribute('title') === reason, `${name} says why`);
  }
  check(await section.getByText(reason).count() === 2, 'both reasons are shown beside their buttons');
  const failed = await call('deploy_wemp');
  check(failed.err?.startsWith('Docker 没有运行（请先启动 Docker Desktop）：'), `the daemon's failure gets a Chinese lead (${failed.err})`);
  await section.getByText('登录与订阅').click();
  const button = section.getByRole('button', { name: /^(获取二维码|重新扫码)$/ });
  await button.click();
  await ok('a stopped Docker is named at once')(section.getByText(/^Docker 没有运行：请先启动 Docker Desktop/).waitFor({ timeout: 5000 }));
  check(errors.length === 0, `no page errors (${errors})`);
} catch (e) {
  check(false, `unexpected: ${e.stack}`);
  await page.screenshot({ path: join(shots, 'local_services_failure.png'), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
  await app.stop();
}
finish();
