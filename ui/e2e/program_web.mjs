// The program itself through the web host in headless Chromium: it starts on
// a fresh data directory, serves the interface with its policy, the title
// bar reaches the real window commands, unknown names are refused, and a
// remote image loads through the image proxy. Unasked, the first paint is
// not reported. The window icon and the settings screen's chunk wait for
// the first frame.
// Usage: node program_web.mjs <tessaloom> <screenshot.png>
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { eventually, pixel } from './reader_support.mjs';

const [program, screenshot] = process.argv.slice(2);
let passes = 0;
let failures = 0;
const check = (ok, what) => {
  if (ok) passes++;
  else {
    failures++;
    console.error(`FAIL: ${what}`);
  }
};

// A 1x1 PNG from a server of our own, for the image proxy.
const images = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'image/png' });
  res.end(pixel);
});
await new Promise((resolve) => images.listen(0, '127.0.0.1', resolve));
const imageUrl = `http://127.0.0.1:${images.address().port}/pixel.png`;

const data = mkdtempSync(join(tmpdir(), 'tl-data-'));
// Commands as requests, so their order beside the chunks shows.
const env = { ...process.env, XDG_DATA_HOME: data, TESSALOOM_TEST_COMMANDS_OVER_HTTP: '1' };
for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'])
  delete env[name];
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const child = spawn(program, ['--host', 'web'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let stderr = '';
child.stderr.on('data', (d) => {
  stderr += d;
  process.stderr.write(d);
});
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
let out = '';
const url = await new Promise((resolve, reject) => {
  child.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(out.split('\n')[0].trim());
  });
  setTimeout(() => reject(new Error('the web host printed no URL')), 15000);
});
check(existsSync(join(data, 'com.velthorn.app', 'velthorn.db')), 'the database was created');

const profile = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1320, height: 840 },
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const requested = [];
  page.on('request', (r) => requested.push(decodeURIComponent(new URL(r.url()).pathname)));
  const response = await page.goto(url);
  check(response.headers()['content-security-policy']?.includes("script-src 'self'"),
    'the page comes with its content-security policy');
  await page.locator('.titlebar-title').waitFor({ timeout: 30000 });

  // Both leave once the first frame is up, not before it.
  const at = (re) => requested.findIndex((p) => re.test(p));
  const firstPaint = /^\/__cmd\/shell:first_paint$/;
  const later = [['the window icon', /^\/__cmd\/set_window_icon$/],
    ['the settings chunk', /^\/assets\/settings-.*\.js$/]];
  await eventually(async () => later.every(([, re]) => at(re) >= 0) && at(firstPaint) >= 0)
    .catch(() => {});
  for (const [what, re] of later)
    check(at(firstPaint) >= 0 && at(re) > at(firstPaint),
      `${what} is asked for after the first paint (${requested.join(' ')})`);

  const call = (name, args = {}) =>
    page.evaluate(async ([n, a]) => {
      const r = await fetch(`/__cmd/${n}`, { method: 'POST', body: JSON.stringify(a) });
      return r.json();
    }, [name, args]);

  check((await call('get_close_to_tray')).ok === false, 'get_close_to_tray answers false');
  // A page has no tray: the option cannot be turned on, and start-up said why.
  const noTray = await call('set_close_to_tray', { enabled: true });
  check(noTray.err === '当前桌面环境没有可用的系统托盘 / System tray is unavailable',
    `close-to-tray is refused without a tray (${JSON.stringify(noTray)})`);
  check((await call('get_close_to_tray')).ok === false, 'the refusal leaves the option off');
  check(stderr.includes('System tray is unavailable: '), `start-up reports the missing tray (${stderr.trim()})`);
  const missing = await call('Set_Read', {});
  check(missing.err === 'Command Set_Read not found', `unknown names are refused (${JSON.stringify(missing)})`);
  const badArgs = await call('set_close_to_tray', { enabled: 1 });
  check(badArgs.err === 'invalid args `enabled` for command `set_close_to_tray`: invalid type: integer `1`, expected a boolean',
    `argument kinds are checked (${JSON.stringify(badArgs)})`);

  const proxied = await page.evaluate(async (target) => {
    const src = `/__scheme/viruvi/?u=${encodeURIComponent(target)}`;
    const r = await fetch(src);
    const loaded = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(-1);
      img.src = src;
    });
    return { status: r.status, type: r.headers.get('content-type'),
      nosniff: r.headers.get('x-content-type-options'), loaded };
  }, imageUrl);
  check(proxied.status === 200 && proxied.type === 'image/png' && proxied.loaded === 1,
    `an image loads through the image proxy (${JSON.stringify(proxied)})`);
  check(proxied.nosniff === 'nosniff', 'image proxy answers carry nosniff');

  // A browser tab has its own frame: no window buttons, while the shell's
  // window commands still reach the host's window.
  check(await page.locator('.titlebar button').count() === 0, 'the title bar offers no window buttons in a browser tab');
  await call('shell:window_minimize');
  await eventually(async () => (await call('shell:window_is_minimized')).ok === true).then(() => check(true, ''), () => check(false, 'minimise reached the window'));
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
  check(!out.includes('first paint'), `nothing but the address on stdout (${out.trim()})`);
  await page.screenshot({ path: screenshot });

  await call('shell:window_close').catch(() => {});
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
  check(code === 0, `closing the window ends the program (${code})`);
} finally {
  await browser.close();
  child.kill();
  images.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(data, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
