// What the browser tests share: local servers on loopback, the program on a
// private data directory through the web host, headless Chromium, the page's
// script errors, and a pass/fail tally. `openReader` does the whole set-up in
// one call, so a test states only its steps.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function tally() {
  let passes = 0;
  let failures = 0;
  return {
    check(ok, what) {
      if (ok) passes++;
      else {
        failures++;
        console.error(`FAIL: ${what}`);
      }
      return ok;
    },
    finish() {
      console.log(`${passes} passed, ${failures} failed`);
      process.exit(failures ? 1 : 0);
    },
  };
}

export function dataDir() {
  const dir = mkdtempSync(join(tmpdir(), 'tl-data-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export const databasePath = (data) => join(data, 'com.velthorn.app', 'velthorn.db');

// Starts the program on `data`; resolves with its address and the child.
// `port` fixes the web host's port (a restart keeps the page's origin), `env`
// adds to or, with undefined, removes from the program's environment, and
// `args` come after "--host web".
export async function startProgram(program, data, { port, env: extra = {}, args = [] } = {}) {
  const env = { ...process.env, XDG_DATA_HOME: data };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'])
    delete env[name];
  env.NO_PROXY = '*';
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const [name, value] of Object.entries(extra)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const argv = ['--host', 'web', ...(port ? ['--port', String(port)] : []), ...args];
  const child = spawn(program, argv, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => child.exitCode === null && child.kill());
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let out = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error(`the program ended with ${code} before its address`)));
    setTimeout(() => reject(new Error('the web host printed no URL')), 30000);
  });
  return {
    url,
    child,
    exited,
    async stop() {
      child.kill();
      await exited;
    },
  };
}

// Serves `handle(req, res)` on 127.0.0.1 at a free port; `base` is its origin.
export async function serve(handle) {
  const server = createServer(handle);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  process.on('exit', () => server.close());
  return {
    server,
    base: `http://127.0.0.1:${server.address().port}`,
    // Held requests (a feed kept waiting) would keep close() waiting too.
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// A 1x1 PNG, for feeds' pictures.
export const pixel = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64');

// Serves the RSS text `rss()` at `path` on 127.0.0.1 and nothing else.
export const serveFeed = (path, rss) => serve((req, res) => {
  if (new URL(req.url, 'http://x').pathname !== path) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
  res.end(rss());
});

// Marks the built-in feeds read, so that only the test's articles count, then
// subscribes to `url` and fetches it; resolves with the new feed.
export async function subscribeAlone(page, url) {
  for (const f of (await command(page, 'list_feeds')).ok.filter((x) => x.is_system))
    await command(page, 'mark_scope_read', { scope: { feed_id: f.id } });
  const feed = (await command(page, 'add_feed', { url, folderId: null })).ok;
  await command(page, 'refresh_feed_cmd', { feedId: feed.id });
  return feed;
}

// Mutes the built-in feed and marks it read, so that only the test's articles
// count and Space cannot turn to one of them, then subscribes to `url` and
// fetches it; resolves with the fetch's reply.
export async function subscribeMuted(page, url) {
  const system = (await command(page, 'list_feeds')).ok.find((f) => f.is_system);
  await command(page, 'set_feed_muted', { feedId: system.id, muted: true });
  await command(page, 'mark_feed_read', { feedId: system.id });
  const feed = (await command(page, 'add_feed', { url, folderId: null })).ok;
  return command(page, 'refresh_feed_cmd', { feedId: feed.id });
}

// Collects the page's uncaught script errors; `text()` joins them for a message.
export function pageErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return Object.assign(errors, { text: () => errors.join('; ') });
}

// The program on a fresh data directory (or `data`), Chromium, and a page that
// collects its errors, not yet navigated; `call(name, args)` runs a command
// from the page. `browser` options go to launch, the others to startProgram.
// `close()` ends the browser and the program.
export async function openReader(program, { data = dataDir(), browser: browserOptions, ...options } = {}) {
  const app = await startProgram(program, data, options);
  const browser = await launch(browserOptions);
  const page = await browser.newPage();
  const errors = pageErrors(page);
  return {
    data,
    app,
    browser,
    page,
    errors,
    call: (name, args) => command(page, name, args),
    async close() {
      await browser.close();
      await app.stop();
    },
  };
}

// Headless Chromium on a fresh profile; `options` (a viewport, acceptDownloads)
// go to Playwright's launchPersistentContext.
export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
  process.on('exit', () => rmSync(profile, { recursive: true, force: true }));
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1320, height: 840 },
    ...options,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Calls a command from inside the page, as the interface does.
export const command = (page, name, args = {}) =>
  page.evaluate(async ([n, a]) => {
    const r = await fetch(`/__cmd/${n}`, { method: 'POST', body: JSON.stringify(a) });
    return r.json();
  }, [name, args]);

// Polls a probe until `accept` holds of its answer (by default: it is truthy).
// page.waitForFunction cannot do this for a probe that fetches: it takes the
// probe's promise itself as the truthy answer. A time-out rejects with an
// Error whose `last` is the last answer.
export async function eventually(probe, { timeout = 30000, accept = Boolean } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (accept(last)) return last;
    if (Date.now() >= deadline)
      throw Object.assign(new Error(`timed out; last answer ${JSON.stringify(last)}`), { last });
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A PDF of `width` x `height` pages, each filled with one colour (r, g, b in 0..1).
export function pdfOf(colours, { width = 200, height = 200 } = {}) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>',
    `<< /Type /Pages /Kids [${colours.map((_, i) => `${3 + 2 * i} 0 R`).join(' ')}] /Count ${colours.length} >>`];
  colours.forEach(([r, g, b], i) => {
    const draw = `${r} ${g} ${b} rg 0 0 ${width} ${height} re f`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Contents ${4 + 2 * i} 0 R >>`,
      `<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`);
  });
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}
