// What the reader's browser tests share: the program on a private data
// directory through the web host, headless Chromium, and a pass/fail tally.
import { spawn } from 'node:child_process';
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
export async function startProgram(program, data) {
  const env = { ...process.env, XDG_DATA_HOME: data };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'])
    delete env[name];
  env.NO_PROXY = '*';
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, ['--host', 'web'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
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
    async stop() {
      child.kill();
      await exited;
    },
  };
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
  process.on('exit', () => rmSync(profile, { recursive: true, force: true }));
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1320, height: 840 },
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
