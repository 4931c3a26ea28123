// Loads the interface through the web host in headless Chromium: a browser
// tab has its own frame, so the title bar shows no window buttons there,
// while the shell's window commands still reach the host's window.
// Usage: node titlebar_web.mjs <shell_demo> <screenshot.png>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { command, eventually } from './reader_support.mjs';

const [demo, screenshot] = process.argv.slice(2);
const fail = (message) => {
  console.error(`FAIL: ${message}`);
  process.exitCode = 1;
};

const child = spawn(demo, ['--host', 'web'], { stdio: ['ignore', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
const url = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const line = out.split('\n')[0];
    if (out.includes('\n')) resolve(line.trim());
  });
  setTimeout(() => reject(new Error('the web host printed no URL')), 10000);
});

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
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const response = await page.goto(url);
  if (new URL(page.url()).search !== '') fail(`token left in the address: ${page.url()}`);
  if (!response.headers()['content-security-policy']?.includes("script-src 'self'"))
    fail('the page came without its content-security policy');
  await page.locator('.titlebar-title').waitFor({ timeout: 30000 });

  await command(page, 'shell:window_minimize');
  await eventually(async () => (await command(page, 'window_state')).ok?.minimized).catch(() => fail('minimise did not reach the window'));
  await command(page, 'shell:window_toggle_maximize');
  await eventually(async () => (await command(page, 'window_state')).ok?.maximized).catch(() => fail('maximise did not reach the window'));
  // The page has heard which host it is on by now.
  const buttons = await page.locator('.titlebar button').count();
  if (buttons !== 0) fail(`the title bar offers ${buttons} window buttons in a browser tab`);

  if (errors.length) fail(`page errors: ${errors.join('; ')}`);
  // A request without the session cookie must not reach a command.
  const foreign = await page.evaluate(async () => {
    const r = await fetch('/__cmd/ping', { method: 'POST', body: '{}', credentials: 'omit' });
    return r.status;
  });
  if (foreign !== 403) fail(`a call without the cookie answered ${foreign}`);

  await page.screenshot({ path: screenshot });

  await command(page, 'shell:window_close').catch(() => {});
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
  if (code !== 0) fail(`closing the window did not end the program (${code})`);
} finally {
  await browser.close();
  child.kill();
  rmSync(profile, { recursive: true, force: true });
}
if (!process.exitCode) console.log('1 passed, 0 failed');
