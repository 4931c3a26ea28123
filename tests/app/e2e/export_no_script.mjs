// Exported HTML documents run no script in Chromium: the test program exports
// hostile articles as HTML into a ZIP and writes their raw markup into a
// control page whose traps must fire; every exported page must stay quiet.
// Usage: node export_no_script.mjs <app_tests>
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// playwright-core lives with the interface's packages.
const require = createRequire(new URL('../../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [appTests] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), 'tl-export-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const made = spawnSync(appTests, ['--gtest_filter=ExportCommandsTest.WritesBrowserPagesWhenAsked'], {
  env: { ...process.env, TL_EXPORT_PAGES: dir },
  stdio: 'inherit',
});
if (made.status !== 0) process.exit(1);
const pages = join(dir, 'pages');
const unzipped = spawnSync('unzip', ['-q', join(dir, 'export.zip'), '-d', pages], { stdio: 'inherit' });
if (unzipped.status !== 0) process.exit(1);
const exported = readdirSync(pages, { recursive: true }).filter((f) => f.endsWith('.html'))
  .map((f) => join(pages, f));

let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    failures++;
    console.error(`FAIL: ${what}`);
  }
};
check(exported.length === 12, `12 exported pages, found ${exported.length}`);

const profile = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});
const inspect = async (file, { trapped = false } = {}) => {
  const page = await browser.newPage();
  page.on('dialog', (d) => d.dismiss());
  // Image errors and toggles arrive after load: wait until every image has
  // finished, loaded or broken.
  await page.goto(pathToFileURL(file).href, { waitUntil: 'networkidle' });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null,
    { timeout: 30000 });
  if (trapped) {
    await page.waitForFunction(() => window.__ran !== undefined, null, { timeout: 30000 })
      .catch(() => {});
  }
  const result = await page.evaluate(() => ({
    ran: window.__ran !== undefined,
    handlers: [...document.querySelectorAll('*')].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${e.tagName}@${a.name}`)),
    scripts: document.querySelectorAll('script, iframe, object, embed, form, meta[http-equiv]').length,
    urls: [...document.querySelectorAll('[href],[src],[action],[data]')].flatMap((e) =>
      ['href', 'src', 'action', 'data'].map((n) => e.getAttribute(n) || ''))
      .filter((v) => /^\s*(javascript|vbscript|data:text)/i.test(v)),
    title: document.title,
  }));
  await page.close();
  return result;
};
try {
  const control = await inspect(join(dir, 'control.html'), { trapped: true });
  check(control.ran, 'the raw control page ran its payloads (the trap works)');
  for (const file of exported) {
    const shown = await inspect(file);
    const name = file.slice(pages.length + 1);
    check(!shown.ran, `${name}: no payload ran`);
    check(shown.handlers.length === 0, `${name}: no event handlers: ${shown.handlers.join(' ')}`);
    check(shown.scripts === 0, `${name}: no script, frame, object, form or meta refresh`);
    check(shown.urls.length === 0, `${name}: no script URLs: ${shown.urls.join(' ')}`);
    check(shown.title.startsWith('</title><script>'), `${name}: the title shows as text`);
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failures) process.exit(1);
console.log(`no script ran in ${exported.length} exported pages`);
