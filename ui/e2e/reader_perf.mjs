// The reader against a large store (200 feeds, 100,000 articles written
// straight into the database before the program starts): first paint, the
// next article by j, frame times while 10,000 list rows scroll by, and the
// size of the interface's JavaScript. Prints the figures and which are over
// their budgets (timings depend on the machine's load, so only a fault of
// function or the size fails the test).
// Usage: node reader_perf.mjs <tessaloom>
import { spawnSync } from 'node:child_process';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { command, databasePath, dataDir, startProgram, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const budget = (ok, what) => ok || console.log(`over budget: ${what}`);
const data = dataDir();

// The program makes its schema; the rows go in while it is stopped. The
// feeds were just fetched, so no refresh pass runs while the figures are taken.
await (await startProgram(program, data)).stop();
const fill = `
PRAGMA journal_mode = WAL;
BEGIN;
UPDATE feeds SET muted = 1 WHERE is_system = 1;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO feeds (url, title, created_at, last_fetched_at, refresh_interval)
SELECT 'http://127.0.0.1:9/feed/' || i, '订阅源 ' || i, 1700000000, unixepoch(), 604800 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO articles (feed_id, guid, link, title, author, published_at, content_html, content_text, summary, created_at)
SELECT (SELECT id FROM feeds WHERE url = 'http://127.0.0.1:9/feed/' || (i % 200 + 1)), 'g' || i,
  'http://127.0.0.1:9/a/' || i, '第 ' || i || ' 篇：关于阅读器的一些想法', '作者',
  1700000000 + i * 60,
  '<p>文章 ' || i || ' 的正文。</p>' || replace(printf('%.20c', 'x'), 'x', '<p>一段足够长的中文正文，用来占满一行又一行，看看排版。Some English words too.</p>'),
  '文章 ' || i || ' 的正文。', '文章 ' || i || ' 的摘要，一句话。', 1700000000
FROM n;
COMMIT;
`;
const filled = spawnSync('sqlite3', [databasePath(data)], { input: fill, encoding: 'utf8' });
if (!check(filled.status === 0, `the store is filled (${filled.stderr})`)) finish();

const app = await startProgram(program, data);
const profile = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
process.on('exit', () => rmSync(profile, { recursive: true, force: true }));
// Frames are not held to the display's rate, so their length is their cost.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1320, height: 840 },
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-gpu-vsync', '--disable-frame-rate-limit',
  ],
});
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  // First paint and the first rows, from the start of navigation; the
  // title bar paints first, the rows once the first page arrived.
  const paints = [];
  const ready = [];
  // The tokenised address lets the browser in once; the page then lives at its root.
  await page.goto(app.url);
  const root = page.url();
  for (let i = 0; i < 5; i++) {
    await page.goto(root);
    await page.waitForFunction(() => performance.getEntriesByName('tl-reader-ready').length > 0, null, { timeout: 30000 });
    // The next load begins once this one's start-up calls have all answered.
    await page.waitForFunction(() => document.querySelectorAll('[role="treeitem"]').length > 200
      && document.querySelector('[role="treeitem"] .tree-count'), null, { timeout: 30000 });
    const t = await page.evaluate(() => ({
      paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      ready: performance.getEntriesByName('tl-reader-ready')[0].startTime,
    }));
    paints.push(t.paint);
    ready.push(t.ready);
  }
  // The rows wait for the backend's first page: its bare time stands beside them.
  const pageTimes = [];
  for (let i = 0; i < 5; i++) {
    const t0 = Date.now();
    await command(page, 'list_articles', { scope: {}, limit: 200, offset: 0 });
    pageTimes.push(Date.now() - t0);
  }
  console.log(`first paint (median of 5 loads): ${ms(median(paints))}; first rows shown: ${ms(median(ready))}; `
    + `bare list_articles of the first page: median ${ms(median(pageTimes))}`);
  budget(median(paints) < 300, 'first paint within 300 ms');

  const reading = (await command(page, 'get_article', { articleId: 1 })).err !== 'Command get_article not found';
  check(reading, 'the program answers get_article');
  if (reading) {
    // Next article by j: from the key to the new article's text in the pane,
    // beside one bare get_article round trip.
    await page.locator('[role="option"]').first().click();
    await page.locator('.reader-body').waitFor({ timeout: 30000 });
    const trips = [];
    for (let i = 0; i < 20; i++) {
      const id = 1000 + i * 37;
      const t0 = Date.now();
      const r = await command(page, 'get_article', { articleId: id });
      trips.push(Date.now() - t0);
      if (!r.ok) throw new Error(`get_article: ${JSON.stringify(r)}`);
    }
    const jTimes = await page.evaluate(async () => {
      const out = [];
      for (let i = 0; i < 60; i++) {
        const sel = document.querySelector('[role="option"][aria-selected="true"]');
        const next = sel && document.querySelector(`[role="option"][aria-posinset="${Number(sel.getAttribute('aria-posinset')) + 1}"]`);
        if (!next) break;
        const id = next.getAttribute('data-id');
        const t0 = performance.now();
        const shown = new Promise((resolve) => {
          const done = () => {
            const body = document.querySelector(`.reader-body[data-id="${id}"]`);
            if (body && body.textContent.length > 0) {
              observer.disconnect();
              resolve(performance.now() - t0);
              return true;
            }
            return false;
          };
          const observer = new MutationObserver(done);
          observer.observe(document.body, { childList: true, subtree: true, characterData: true });
        });
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', bubbles: true }));
        out.push(await shown);
        // A reader pauses on an article; the next is read ahead meanwhile.
        await new Promise((r) => setTimeout(r, 60));
      }
      return out;
    });
    console.log(`next article by j: p95 ${ms(p95(jTimes))}, median ${ms(median(jTimes))} over ${jTimes.length}; `
      + `bare get_article round trip: p95 ${ms(p95(trips))}, median ${ms(median(trips))}`);
    check(jTimes.length >= 50, `j moved through the list (${jTimes.length})`);
    budget(p95(jTimes) < 50, 'the next article shows within 50 ms (p95)');
  }

  // 10,000 rows scroll by, a few dozen rows a frame; pages load on the way.
  await page.locator('[role="treeitem"]').first().click();
  await page.locator('[role="option"]').first().waitFor();
  const frames = await page.evaluate(async () => {
    const box = document.querySelector('[role="listbox"]');
    const rowHeight = 88;
    const measure = (n, step) => new Promise((resolve) => {
      const out = [];
      let last = performance.now();
      let count = 0;
      const tick = (now) => {
        out.push(now - last);
        last = now;
        if (step) box.scrollTop += step;
        if (++count < n && (!step || box.scrollTop < 10000 * rowHeight)) requestAnimationFrame(tick);
        else resolve(out);
      };
      requestAnimationFrame(tick);
    });
    const idle = await measure(120, 0);
    const t0 = performance.now();
    const scrolling = await measure(20000, rowHeight * 20);
    const rows = Math.round(box.scrollTop / rowHeight);
    const took = performance.now() - t0;
    // Once more over the rows now loaded: the cost of drawing rows alone.
    box.scrollTop = 0;
    const loaded = await measure(20000, rowHeight * 20);
    return { idle: idle.slice(1), scrolling: scrolling.slice(1), loaded: loaded.slice(1), rows, took };
  });
  console.log(`scrolling ${frames.rows} rows in ${frames.scrolling.length} frames (${ms(frames.took)}): `
    + `frame p95 ${ms(p95(frames.scrolling))}, median ${ms(median(frames.scrolling))}; `
    + `again over loaded rows: p95 ${ms(p95(frames.loaded))}; idle frame p95 ${ms(p95(frames.idle))}`);
  check(frames.rows >= 10000, `10,000 rows scrolled by (${frames.rows})`);
  budget(p95(frames.scrolling) < 16, 'frames stay under 16 ms (p95)');

  // What the page loads as script, gzipped.
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.src).filter(Boolean));
  let gz = 0;
  let raw = 0;
  for (const src of scripts) {
    const body = Buffer.from(await page.evaluate(async (u) => (await fetch(u)).text(), src));
    raw += body.length;
    gz += gzipSync(body, { level: 9 }).length;
  }
  console.log(`interface JavaScript: ${(gz / 1024).toFixed(1)} KB gzipped (${(raw / 1024).toFixed(1)} KB raw)`);
  check(gz > 0 && gz < 150 * 1024, 'the JavaScript is under 150 KB gzipped');
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run stopped: ${e.stack}`);
} finally {
  await browser.close();
  await app.stop();
}
finish();
