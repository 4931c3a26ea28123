// Interface updates through the web host in headless Chromium, across real
// restarts of the program: a package imported on the settings screen runs on
// trial at the next start and is kept once the page confirms it; a package
// that never confirms is undone by the start-up watchdog; a crash during a
// trial is undone at the next start; the screen's rollback brings back the
// built-in interface. Packages are made by scripts/package-ui with a test key.
// Usage: node updates_web.mjs <tessaloom_uitest> <ui-dist> <screenshot dir>
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';

const [program, uiDist, shots] = process.argv.slice(2);
const { check, finish } = tally();
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const key = join(root, 'tests', 'fixtures', 'ui_update', 'test_key.pem');
const work = mkdtempSync(join(tmpdir(), 'tl-updates-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
mkdirSync(shots, { recursive: true });

function makePackage(name, dir, revision, version) {
  const out = join(work, `${name}.tlupdate`);
  execFileSync(join(root, 'scripts', 'package-ui'), [key, '--dir', dir, '--out', out, '--version', version,
    '--revision', String(revision), '--min-shell', '0.2.0', '--max-shell', '1.0.0']);
  return out;
}
// A page that never mounts the interface, so it never confirms its start.
function silentPackage(name, revision) {
  const dir = join(work, `${name}-dir`);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'index.html'), `<!doctype html><title>${name}</title><p id="marker">${name}</p>`);
  return makePackage(name, dir, revision, `0.3.${revision}`);
}

const data = dataDir();
const state = () => JSON.parse(readFileSync(join(data, 'com.velthorn.app', 'ui-updates', 'state.json'), 'utf8'));
const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(30000);
let app = null;
async function start(env = {}) {
  const saved = { ...process.env };
  Object.assign(process.env, env);
  app = await startProgram(program, data);
  process.env = saved;
  await page.goto(app.url);
}
const status = async () => (await command(page, 'ui_update_status')).ok;
const settle = (promise, what) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));

try {
  await start();
  await page.getByRole('button', { name: '设置', exact: true }).click();
  const section = page.getByRole('region', { name: '设置' }).locator('section', { hasText: '界面与程序更新' });
  await settle(section.getByTestId('shell-version').filter({ hasText: '0.2.4' }).waitFor(), 'the shell version is shown');
  await settle(section.getByTestId('active-version').filter({ hasText: '内置' }).waitFor(), 'the built-in interface runs');

  // Import through the screen: pending until the next start.
  const real = makePackage('real', uiDist, 1, '0.2.5');
  await section.getByLabel('界面包文件').setInputFiles(real);
  await settle(section.getByTestId('pending-version').filter({ hasText: '0.2.5' }).waitFor(), 'the imported package is pending');
  await section.screenshot({ path: join(shots, 'pending.png') });

  // Next start: on trial, and the interface (from the package) confirms it.
  await app.stop();
  await start();
  const confirmed = await eventually(async () => ({ s: await status(), trial: state().trial }),
    { accept: (x) => x.s?.runningRevision === 1 && x.trial === false }).catch((e) => e.last);
  check(confirmed?.s?.activeVersion === '0.2.5' && confirmed.trial === false, `the package runs and is confirmed: ${JSON.stringify(confirmed)}`);
  await app.stop();
  await start();
  check((await status())?.runningRevision === 1, 'a confirmed package is kept at the next start');

  // A package that never confirms: the watchdog puts revision 1 back.
  const silent = silentPackage('silent', 2);
  const imported = await command(page, 'import_ui_update', { dataBase64: readFileSync(silent).toString('base64') });
  check(imported.ok?.pendingVersion === '0.3.2', `the silent package is imported: ${JSON.stringify(imported)}`);
  await app.stop();
  await start({ TESSALOOM_TEST_UI_WATCHDOG_MS: '1500' });
  check((await page.textContent('#marker').catch(() => null)) === 'silent', 'the silent package is served on trial');
  const restored = await eventually(status, { accept: (s) => s?.rollbackReason?.includes('UI startup timed out') }).catch((e) => e.last);
  check(restored?.rollbackReason === '新界面启动超时，已自动恢复 / UI startup timed out; restored working version',
    `the watchdog rolls the trial back: ${JSON.stringify(restored)}`);
  check(restored?.runningRevision === 1, 'revision 1 runs again without a restart');
  await page.reload();
  await settle(page.getByRole('button', { name: '设置', exact: true }).waitFor(), 'the reloaded window shows revision 1');

  // A crash during a trial: rolled back at the next start.
  const crashing = silentPackage('crash', 3);
  await command(page, 'import_ui_update', { dataBase64: readFileSync(crashing).toString('base64') });
  await app.stop();
  await start();
  check((await status())?.runningRevision === 3, 'revision 3 is on trial');
  app.child.kill('SIGKILL');
  await new Promise((resolve) => app.child.on('exit', resolve));
  await start();
  const after = await status();
  check(after?.runningRevision === 1 && after.rollbackReason?.includes('Previous UI did not finish starting'),
    `a trial cut short by a crash is undone: ${JSON.stringify(after)}`);

  // Rollback on the screen: the built-in interface at the next start.
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await section.getByRole('button', { name: '回退界面' }).click();
  await settle(section.getByTestId('rollback-reason').filter({ hasText: 'Previous working UI will load after restart' }).waitFor(),
    'the rollback is arranged');
  await section.screenshot({ path: join(shots, 'rollback.png') });
  await app.stop();
  await start();
  const builtIn = await status();
  check(builtIn?.runningRevision === 0 && builtIn.activeVersion === '0.2.4', `the built-in interface is back: ${JSON.stringify(builtIn)}`);
} catch (e) {
  check(false, e.stack);
} finally {
  await browser.close();
  if (app) await app.stop();
}
finish();
