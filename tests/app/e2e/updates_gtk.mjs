// Interface updates across restarts of the program on the desktop host under
// Xvfb, told by the updater's state file: a pending package built from the real
// interface runs on trial and its page in WebKit confirms it; a package whose
// page never confirms is rolled back by the start-up watchdog; a trial cut short
// by a crash is rolled back at the next start. Packages are made by
// scripts/package-ui with the test key the program was built with.
// Usage: node updates_gtk.mjs <tessaloom_uitest> <ui-dist>
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, start, startDesktop, tally } from '../../support/desktop.mjs';

const [program, uiDist] = process.argv.slice(2);
const { check, finish } = tally();
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const key = join(root, 'tests', 'fixtures', 'ui_update', 'test_key.pem');
const data = mkdtempSync(join(tmpdir(), 'tl-updates-gtk-'));
process.on('exit', () => rmSync(data, { recursive: true, force: true }));
const updates = join(data, 'com.velthorn.app', 'ui-updates');
mkdirSync(updates, { recursive: true });
const { env } = await startDesktop({ XDG_DATA_HOME: data });

function stage(dir, revision, version) {
  execFileSync(join(root, 'scripts', 'package-ui'), [key, '--dir', dir, '--out', join(updates, `ui-${revision}.tlupdate`),
    '--version', version, '--revision', String(revision), '--min-shell', '0.2.0', '--max-shell', '1.0.0']);
  const state = existsSync(join(updates, 'state.json')) ? JSON.parse(readFileSync(join(updates, 'state.json'), 'utf8')) : {};
  // What an import leaves: the package pending, its revision the highest.
  writeFileSync(join(updates, 'state.json'), JSON.stringify({ ...state, pending: { version, revision }, highestRevision: revision }));
}
function silent(revision) {
  const dir = join(data, `silent-${revision}`);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'index.html'), '<!doctype html><p>silent</p>');
  stage(dir, revision, `0.3.${revision}`);
}
const state = () => {
  try {
    return JSON.parse(readFileSync(join(updates, 'state.json'), 'utf8'));
  } catch {
    return null;
  }
};
async function until(accept, what, ms = 60000) {
  const deadline = Date.now() + ms;
  let s = null;
  while (Date.now() < deadline) {
    s = state();
    if (s && accept(s)) return check(true, what);
    await sleep(100);
  }
  return check(false, `${what}: ${JSON.stringify(s)}`);
}
function run(extra = {}) {
  const child = start(program, [], { env: { ...env, ...extra }, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  return { child, stop: async (signal = 'SIGTERM') => { child.kill(signal); await exited; } };
}

try {
  stage(uiDist, 1, '0.2.5');
  let app = run();
  await until((s) => s.active?.revision === 1 && s.trial === false, 'the package page in WebKit confirms its trial');
  await app.stop();

  silent(2);
  app = run({ TESSALOOM_TEST_UI_WATCHDOG_MS: '1500' });
  await until((s) => s.active?.revision === 1 && s.rollbackReason?.includes('UI startup timed out'),
    'the watchdog rolls back the page that never confirms');
  await app.stop();

  silent(3);
  app = run();
  await until((s) => s.active?.revision === 3 && s.trial === true, 'revision 3 starts on trial');
  await app.stop('SIGKILL');
  app = run();
  await until((s) => s.active?.revision === 1 && s.rollbackReason?.includes('Previous UI did not finish starting'),
    'a trial cut short by a crash is undone at the next start');
  await app.stop();
} catch (e) {
  check(false, e.stack);
}
finish();
