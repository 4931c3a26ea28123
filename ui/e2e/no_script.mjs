// Article markup as the article view receives it runs no script in Chromium:
// the test program writes hostile cases, sanitised and proxied, into one page
// and the same cases raw into a control page whose traps must fire.
// Usage: node no_script.mjs <core_tests>
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const [coreTests] = process.argv.slice(2);
const pages = mkdtempSync(join(tmpdir(), 'tl-noscript-'));
const made = spawnSync(coreTests, ['--gtest_filter=NoScriptPageTest.*'], {
  env: { ...process.env, TL_NO_SCRIPT_PAGES: pages },
  stdio: 'inherit',
});
if (made.status !== 0) process.exit(1);

let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    failures++;
    console.error(`FAIL: ${what}`);
  }
};

const profile = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});
const ran = async (file, { trapped = false } = {}) => {
  const page = await browser.newPage();
  page.on('dialog', (d) => d.dismiss());
  // Image errors, toggles and media events arrive after load: wait until no
  // request is in flight and every image has finished, loaded or broken.
  await page.goto(pathToFileURL(join(pages, file)).href, { waitUntil: 'networkidle' });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null,
    { timeout: 30000 });
  // The control page's traps fire once its payloads run.
  if (trapped) {
    await page.waitForFunction(() => window.__ran !== undefined, null, { timeout: 30000 })
      .catch(() => {});
  }
  const result = await page.evaluate(() => ({
    ran: window.__ran !== undefined,
    handlers: [...document.querySelectorAll('*')].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${e.tagName}@${a.name}`)),
    scripts: document.querySelectorAll('script, iframe, object, embed').length,
    urls: [...document.querySelectorAll('[href],[src],[poster]')].flatMap((e) =>
      ['href', 'src', 'poster'].map((n) => e.getAttribute(n) || ''))
      .filter((v) => /^\s*(javascript|vbscript|data:text)/i.test(v)),
  }));
  await page.close();
  return result;
};
try {
  const control = await ran('control.html', { trapped: true });
  check(control.ran, 'the raw control page ran its payloads (the trap works)');
  const shown = await ran('page.html');
  check(!shown.ran, 'no payload ran in the sanitised and proxied page');
  check(shown.handlers.length === 0, `no event handler attributes: ${shown.handlers.join(' ')}`);
  check(shown.scripts === 0, 'no script, iframe, object or embed elements');
  check(shown.urls.length === 0, `no script URLs: ${shown.urls.join(' ')}`);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(pages, { recursive: true, force: true });
}
if (failures) process.exit(1);
console.log('no script ran');
