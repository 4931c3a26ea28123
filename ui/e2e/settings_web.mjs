// The settings screen of the program through the web host in headless
// Chromium: OPML import and export, the rules editor, the proxy settings and
// their test through a local proxy, the close-to-tray switch, the default
// list image, the index links (the screen stays in the window), primary
// buttons on hover, and the themes (a screenshot of the screen in each,
// written into <out-dir>); Esc and "," leave the screen wherever the focus is.
// Usage: node settings_web.mjs <tessaloom> <out-dir>
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { writeFileSync, readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, eventually, launch, pageErrors, startProgram } from './reader_support.mjs';

const [program, outDir] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });
let passes = 0;
let failures = 0;
const check = (ok, what) => {
  if (ok) passes++;
  else {
    failures++;
    console.error(`FAIL: ${what}`);
  }
};
const settle = (promise, what) => promise.then(() => check(true, ''), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));

// A forward proxy of our own: it answers the connectivity check itself, so
// a success proves the request went through it.
const proxied = [];
const proxy = createServer((req, res) => {
  proxied.push(req.url);
  res.writeHead(204);
  res.end();
});
await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
// A port nobody listens on, for the refused connection.
const closed = createServer();
await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
const refusedUrl = `http://127.0.0.1:${closed.address().port}`;
await new Promise((resolve) => closed.close(resolve));

const data = dataDir();
// The proxy checks need the program's own no-proxy list, not the harness's "*".
const app = await startProgram(program, data, { env: { NO_PROXY: undefined } });
const { url } = app;
// The check address is read from the settings at every test: point it at a
// loopback address outside the no-proxy list, so it must go through the proxy.
execFileSync('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('proxy_check_url', ?)", (sys.argv[2],))
db.commit()
`, join(data, 'com.velthorn.app', 'velthorn.db'), 'http://127.0.0.2:9/generate_204']);

const opml = join(data, 'subscriptions.opml');
writeFileSync(opml, `<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>mine</title></head><body>
  <outline text="科技"><outline text="甲" type="rss" xmlUrl="http://127.0.0.1:9/a.xml"/></outline>
  <outline text="乙" type="rss" xmlUrl="http://127.0.0.1:9/b.xml"/>
  <outline text="空" type="rss" xmlUrl=" "/>
</body></opml>`);

const browser = await launch({ viewport: { width: 1180, height: 1100 }, acceptDownloads: true });
try {
  const page = await browser.newPage();
  const errors = pageErrors(page);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(url);
  const call = (name, args = {}) =>
    page.evaluate(async ([n, a]) => {
      const r = await fetch(`/__cmd/${n}`, { method: 'POST', body: JSON.stringify(a) });
      return r.json();
    }, [name, args]);

  // --- A primary button keeps its accent and its text under the pointer.
  const hoverKeepsAccent = async (button, what) => {
    await page.mouse.move(0, 0);
    const paint = () => button.evaluate((el) => { const c = getComputedStyle(el); return `${c.backgroundColor} / ${c.color}`; });
    const still = await paint();
    await button.hover();
    const hovered = await paint();
    check(hovered === still, `${what}: hover keeps the accent (${still} → ${hovered})`);
  };
  const add = page.getByRole('button', { name: '＋ 添加订阅' });
  await add.waitFor({ timeout: 30000 });
  await hoverKeepsAccent(add, 'the reader\'s primary button, light');

  await page.getByRole('button', { name: '设置', exact: true }).click();
  const screen = page.getByRole('region', { name: '设置' });
  await screen.waitFor({ timeout: 30000 });
  check(await page.evaluate(() => document.activeElement?.id === 'settings-title'), 'opening the screen moves focus onto it');

  // --- OPML import: the folder is kept, the blank address is listed with the backend's text.
  await page.evaluate(() => {
    window.__feedsChanged = 0;
    window.addEventListener('tl:feeds-changed', () => window.__feedsChanged++);
  });
  // From the heading (past the back button, the section index and the folder switch), the
  // keyboard reaches the import button and opens the file dialog. The page
  // intercepts file dialogs only once the listener's subscription has gone
  // through, so listen well before the key press.
  const chooserSeen = page.waitForEvent('filechooser', { timeout: 60000 });
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === '导入 OPML…' && !b.disabled));
  const indexLinks = await page.getByRole('navigation', { name: '设置目录' }).getByRole('link').count();
  for (let i = 0; i < 3 + indexLinks; i++) await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => document.activeElement?.textContent);
  check(focused === '导入 OPML…', `Tab reaches the import button (${focused})`);
  await page.keyboard.press('Enter');
  const chooser = await chooserSeen;
  await chooser.setFiles(opml);
  const imported = page.getByRole('alert').filter({ hasText: '已导入 2 个订阅' });
  await settle(imported.waitFor({ timeout: 30000 }), 'the import reports two feeds');
  check((await imported.textContent()).includes('订阅地址为空'), `the failed entry carries the backend's text (${await imported.textContent()})`);
  const feeds = (await call('list_feeds')).ok ?? [];
  const urls = feeds.map((f) => f.url).sort();
  check(urls.includes('http://127.0.0.1:9/a.xml') && urls.includes('http://127.0.0.1:9/b.xml'),
    `the imported feeds are subscribed (${JSON.stringify(urls)})`);
  const folders = (await call('list_folders')).ok ?? [];
  check(folders.some((f) => f.name === '科技'), `the OPML folder was created (${JSON.stringify(folders)})`);
  check(await page.evaluate(() => window.__feedsChanged) === 1, 'the import tells the reader its feeds changed');

  // --- OPML export: the browser downloads the document.
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 30000 }),
    page.getByRole('button', { name: '导出 OPML…' }).click(),
  ]);
  const exported = join(outDir, 'settings_export.opml');
  await download.saveAs(exported);
  const text = readFileSync(exported, 'utf8');
  check(text.includes('Tessaloom Subscriptions') && text.includes('http://127.0.0.1:9/a.xml') &&
    text.includes('http://127.0.0.1:9/b.xml') && text.includes('科技'), `the exported file holds the subscriptions (${text})`);
  await settle(screen.getByRole('status').filter({ hasText: /已导出 \d+ 个订阅/ }).waitFor({ timeout: 30000 }), 'the export reports its count');

  // --- Rules: a refusal keeps what was typed and shows the backend's text.
  await page.getByLabel('匹配方式').selectOption('regex');
  await page.getByLabel('匹配内容').fill('(广告');
  await page.getByRole('button', { name: '添加规则' }).click();
  await settle(page.getByRole('alert').filter({ hasText: '规则无效: 匹配表达式无效: (广告' }).waitFor({ timeout: 30000 }),
    'a bad expression is refused with the backend text');
  check(await page.getByLabel('匹配内容').inputValue() === '(广告', 'the refused pattern stays in the field');
  await page.getByLabel('匹配方式').selectOption('contains');
  await page.getByLabel('匹配内容').fill('广告');
  await page.getByLabel('动作').selectOption('star');
  await page.getByLabel('优先级').fill('1.5');
  await page.getByRole('button', { name: '添加规则' }).click();
  await settle(page.getByRole('alert').filter({ hasText: '优先级必须是整数' }).waitFor({ timeout: 30000 }), 'a fractional priority is refused');
  await page.getByLabel('优先级').fill('5');
  // Enter in the form submits it, as a keyboard user expects.
  await page.getByLabel('优先级').press('Enter');
  const toggle = page.getByRole('checkbox', { name: '启用规则 广告' });
  await settle(toggle.waitFor({ timeout: 30000 }), 'the new rule is listed');
  let rules = (await call('list_rules')).ok ?? [];
  check(rules.length === 1 && rules[0].field === 'title' && rules[0].match_type === 'contains' &&
    rules[0].pattern === '广告' && rules[0].action === 'star' && rules[0].priority === 5 && rules[0].enabled,
    `the rule was stored as entered (${JSON.stringify(rules)})`);
  await toggle.uncheck();
  await settle(eventually(async () => (await call('list_rules')).ok?.[0]?.enabled === false), 'unchecking disables the rule');
  check(!(await toggle.isChecked()), 'the disabled rule shows unchecked');
  await toggle.check();
  await settle(eventually(async () => (await call('list_rules')).ok?.[0]?.enabled === true), 'checking enables the rule again');
  await page.getByRole('button', { name: '删除规则 广告' }).click();
  await settle(toggle.waitFor({ state: 'detached', timeout: 30000 }), 'the deleted rule leaves the list');
  rules = (await call('list_rules')).ok;
  check(Array.isArray(rules) && rules.length === 0, `the rule is gone from the store (${JSON.stringify(rules)})`);

  // A rule left standing, for the screenshots.
  await page.getByLabel('匹配方式').selectOption('keywords');
  await page.getByLabel('匹配内容').fill('周报, 月报');
  await page.getByLabel('动作').selectOption('mark_read');
  await page.getByRole('button', { name: '添加规则' }).click();
  await settle(page.getByRole('checkbox', { name: '启用规则 周报, 月报' }).waitFor({ timeout: 30000 }), 'a keywords rule is listed');

  // --- Proxy: a bad address keeps the field, a saved one takes effect, the test goes through it.
  await page.getByRole('radio', { name: /手动/ }).check();
  await settle(eventually(async () => (await call('get_proxy')).ok?.mode === 'manual'), 'choosing manual stores the mode');
  const field = page.getByLabel('代理地址');
  await field.fill('ftp://127.0.0.1:1');
  await page.getByRole('button', { name: '保存地址' }).click();
  const invalid = page.getByRole('alert').filter({ hasText: '代理地址无效：' });
  await settle(invalid.waitFor({ timeout: 30000 }), 'an unusable proxy address is refused');
  check((await invalid.textContent()).includes('（示例 http://127.0.0.1:7897 或 socks5://127.0.0.1:10808）'),
    `the refusal is the backend's whole text (${await invalid.textContent()})`);
  check(await field.inputValue() === 'ftp://127.0.0.1:1', 'the refused address stays in the field');
  // Our words, not the URL parser's: what is wrong and how to write it.
  await field.fill('not a proxy');
  await page.getByRole('button', { name: '保存地址' }).click();
  const unreadable = page.getByRole('alert').filter({ hasText: '代理地址无效：应写成 主机:端口 或 协议://主机:端口（示例' });
  await settle(unreadable.waitFor({ timeout: 30000 }), 'an unreadable address is refused in our words');
  check(!/[A-Za-z]{4,} [a-z]{3,}/.test(await unreadable.textContent()), `no library English (${await unreadable.textContent()})`);
  await field.fill(`  ${proxyUrl} `);
  await page.getByRole('button', { name: '保存地址' }).click();
  await settle(screen.getByText(proxyUrl, { exact: true }).first().waitFor({ timeout: 30000 }), 'the saved proxy shows as in effect');
  // The screen can show the address before the save has been answered.
  let proxyInfo;
  for (let i = 0; i < 100; i++) {
    proxyInfo = (await call('get_proxy')).ok;
    if (proxyInfo?.manual_url === proxyUrl) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(proxyInfo?.manual_url === proxyUrl && proxyInfo?.effective === proxyUrl, `the proxy is stored trimmed (${JSON.stringify(proxyInfo)})`);
  await page.getByRole('button', { name: '测试连接' }).click();
  await settle(page.getByRole('status').filter({ hasText: /^\d+ ms$/ }).waitFor({ timeout: 15000 }), 'the test through the proxy answers its time');
  check(proxied.includes('http://127.0.0.2:9/generate_204'), `the check went through the proxy (${JSON.stringify(proxied)})`);
  await field.fill(refusedUrl);
  await page.getByRole('button', { name: '测试连接' }).click();
  const refusedLine = page.getByRole('alert').filter({ hasText: /^连接失败：/ });
  await settle(refusedLine.waitFor({ timeout: 15000 }), 'a refused proxy shows the connection failure');
  const refusedText = await refusedLine.textContent().catch(() => '');
  check(refusedText === `连接失败：没有经代理 ${refusedUrl.slice(7)} 连上检测地址，请确认代理程序已启动、地址和端口无误`,
    `the failure says what to check, without the library's English (${refusedText})`);
  // Switched off, there is nothing to test: the failure of the manual address goes.
  await page.getByRole('radio', { name: /关闭/ }).check();
  await settle(page.getByRole('status').filter({ hasText: '已切换为关闭' }).waitFor({ timeout: 30000 }), 'the mode goes off');
  check(await refusedLine.count() === 0, 'the proxy test failure is gone after switching to 关闭');

  // --- Close to tray: the web host has no tray; the refusal shows and the box goes back.
  const tray = page.getByRole('checkbox', { name: '最小化或关闭窗口时收起到托盘' });
  await settle(page.waitForFunction(() => {
    const box = [...document.querySelectorAll('input[type=checkbox]')].find((b) => b.closest('label')?.textContent?.includes('托盘'));
    return box && !box.disabled;
  }, null, { timeout: 30000 }), 'the close-to-tray switch loads');
  await tray.focus();
  await page.keyboard.press('Space');
  await settle(page.getByRole('alert').filter({ hasText: '当前桌面环境没有可用的系统托盘 / System tray is unavailable' })
    .waitFor({ timeout: 30000 }), 'turning close-to-tray on without a tray shows the refusal');
  await settle(page.waitForFunction(() => {
    const box = [...document.querySelectorAll('input[type=checkbox]')].find((b) => b.closest('label')?.textContent?.includes('托盘'));
    return box && !box.checked;
  }, null, { timeout: 30000 }), 'the refused switch goes back off');
  check((await call('get_close_to_tray')).ok === false, 'the option stays off');

  // --- The default list image, beside each feed's own choice: a fresh library follows the header image.
  const appearance = screen.getByRole('region', { name: '外观' });
  await settle(appearance.getByRole('radio', { name: '头图' }).and(page.locator(':checked')).waitFor({ timeout: 30000 }),
    'the default list image starts at the header image');
  await appearance.getByRole('radio', { name: '正文首图' }).check();
  await settle(eventually(async () => (await call('get_image_preview_default')).ok === 'first'),
    'choosing the first image reaches the backend');
  // The feed order, read and written through the generic settings.
  const sortMode = appearance.locator('#feed-sort-mode');
  await settle(page.waitForFunction(() => document.querySelector('#feed-sort-mode:not(:disabled)')?.value === 'alpha', null,
    { timeout: 30000 }), 'an unset feed order reads as by name');
  await sortMode.selectOption('added');
  await appearance.locator('#feed-sort-dir').selectOption('desc');
  await settle(eventually(async () => (await call('get_setting', { key: 'feed_sort_mode' })).ok === 'added'
    && (await call('get_setting', { key: 'feed_sort_dir' })).ok === 'desc'), 'the feed order reaches the backend');

  // --- The index moves only the screen's own scroller: the header and the index stay in the window,
  // at the window size the fault showed at.
  await page.setViewportSize({ width: 1320, height: 840 });
  const index = screen.getByRole('navigation', { name: '设置目录' });
  for (const name of ['窗口', '外观', '界面与程序更新']) {
    await index.getByRole('link', { name, exact: true }).click();
    const heading = screen.getByRole('heading', { name, exact: true, level: 2 });
    const [moved, head, at] = await Promise.all([
      page.evaluate(() => [document.scrollingElement, ...document.querySelectorAll('.settings-host, main.content, #app')]
        .filter((el) => el && el.scrollTop !== 0).map((el) => `${el.className || el.id || el.tagName} ${el.scrollTop}`)),
      page.locator('.settings-header').boundingBox(),
      heading.boundingBox(),
    ]);
    check(moved.length === 0, `${name}: nothing outside the settings scrolls (${moved.join(', ')})`);
    check(head && head.y >= 0 && head.y < 60, `${name}: the header stays at the top (${JSON.stringify(head)})`);
    check(at && at.y >= head.y + head.height - 2 && at.y + at.height <= 840, `${name}: its heading is shown (${JSON.stringify(at)})`);
  }
  await page.setViewportSize({ width: 1180, height: 1100 });

  const submit = screen.locator('button[type="submit"]').first();
  await submit.scrollIntoViewIfNeeded();
  await hoverKeepsAccent(submit, 'a settings submit button, light');

  // --- Themes: the system's choice is followed; a chosen one holds.
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  const background = () => page.evaluate(() => getComputedStyle(document.querySelector('.settings')).backgroundColor);
  check(await theme() === 'light', 'the system choice follows a light desktop');
  await page.emulateMedia({ colorScheme: 'dark' });
  await settle(page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: 30000 }),
    'the system choice follows the desktop turning dark');
  await page.getByRole('radio', { name: '浅色' }).check();
  check(await theme() === 'light', 'choosing light holds against a dark desktop');
  const lightBg = await background();
  await page.screenshot({ path: join(outDir, 'settings_light.png'), fullPage: true });
  await page.getByRole('radio', { name: '深色' }).check();
  await page.emulateMedia({ colorScheme: 'light' });
  check(await theme() === 'dark', 'choosing dark holds against a light desktop');
  check(await background() !== lightBg, `the screen repaints in the dark theme (${lightBg})`);
  check(await page.evaluate(() => localStorage.getItem('tl-theme')) === 'dark', 'the choice is kept');
  await page.screenshot({ path: join(outDir, 'settings_dark.png'), fullPage: true });
  await hoverKeepsAccent(submit, 'a settings submit button, dark');
  await page.reload();
  check(await theme() === 'dark', 'the chosen theme survives a reload');
  await add.waitFor({ timeout: 30000 });
  await hoverKeepsAccent(add, 'the reader\'s primary button, dark');

  // --- Escape leaves the screen.
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await screen.waitFor({ timeout: 30000 });
  await page.keyboard.press('Escape');
  await settle(screen.waitFor({ state: 'detached', timeout: 30000 }), 'Escape closes the settings');
  // After a click on their text the focus is outside them; Esc and "," still lead back.
  for (const key of ['Escape', ',']) {
    await page.keyboard.press(',');
    await screen.waitFor({ timeout: 30000 });
    await settle(screen.getByRole('radio', { name: '正文首图' }).and(page.locator(':checked')).waitFor({ timeout: 30000 }),
      'the chosen default list image is shown again');
    await settle(page.waitForFunction(() => document.querySelector('#feed-sort-mode:not(:disabled)')?.value === 'added', null,
      { timeout: 30000 }), 'the chosen feed order is read back');
    await screen.locator('.settings-hint').first().click();
    check(await page.evaluate(() => !document.querySelector('.settings')?.contains(document.activeElement)),
      'a click on the text leaves the focus outside the settings');
    await page.keyboard.press(key);
    await settle(screen.waitFor({ state: 'detached', timeout: 30000 }), `${key} closes the settings after a click on their text`);
  }
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
} finally {
  await browser.close();
  await app.stop();
  proxy.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
