// What earlier restores left in the data directory, seen and removed on the
// settings screen, the library the last restore replaced listed apart and
// removed only after a question; a hand-back whose confirmation failed is confirmed again
// from the screen; a second instance on the same data says why a staged
// restore waits. (The second instance comes last: its session cookie on the
// same host replaces the first one's.)
// Usage: node backup_leftovers_web.mjs <tessaloom>
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const ok = (what) => (promise) => promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));

const data = dataDir();
const profile = join(data, 'com.velthorn.app');
mkdirSync(join(profile, '.tlbackup-rejected-1'), { recursive: true });
writeFileSync(join(profile, '.tlbackup-rejected-1', 'data.db'), Buffer.alloc(3 * 1024 * 1024));
mkdirSync(join(profile, '.tlbackup-restore-2', 'ebooks'), { recursive: true });
writeFileSync(join(profile, '.tlbackup-restore-2', 'ebooks', 'b.txt'), Buffer.alloc(1024 * 1024));
mkdirSync(join(profile, '.tlbackup-previous'), { recursive: true });
writeFileSync(join(profile, '.tlbackup-previous', 'velthorn.db'), Buffer.alloc(2 * 1024 * 1024));

const browser = await launch();
const page = await browser.newPage();
page.setDefaultTimeout(30000);
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
let first = null;
let second = null;
const section = (p) => p.getByRole('region', { name: '设置' }).locator('section', { hasText: '备份与恢复' });
async function openSettings(p) {
  await p.getByRole('button', { name: '设置', exact: true }).click();
  await section(p).waitFor();
}

try {
  first = await startProgram(program, data);
  await page.goto(first.url);
  await openSettings(page);
  const leftovers = section(page).locator('#backup-leftovers');
  await ok('the leftovers are named with their size')(
    leftovers.filter({ hasText: '2 项备份残留，共 4.0 MB' }).filter({ hasText: '未能应用的恢复（3.0 MB）' })
      .filter({ hasText: '未完成的导入（1.0 MB）' }).waitFor());
  await leftovers.getByRole('button', { name: '清理残留' }).click();
  await ok('removing them clears the notice')(leftovers.waitFor({ state: 'detached' }));
  await ok('the screen says they are gone')(section(page).getByText('已清理备份残留').waitFor());
  check(!existsSync(join(profile, '.tlbackup-rejected-1')) && !existsSync(join(profile, '.tlbackup-restore-2')),
    'the leftover directories are removed');
  check(existsSync(join(profile, '.tlbackup-previous', 'velthorn.db')), 'the one click leaves the previous library');

  // The way back from the last restore: named for what it is, removed only when confirmed.
  const previous = section(page).locator('#backup-previous');
  await ok('the previous library is listed apart with its size')(
    previous.filter({ hasText: '恢复前的旧数据（2.0 MB）' }).waitFor());
  const ask = page.getByRole('dialog', { name: '删除恢复前的旧数据' });
  await previous.getByRole('button', { name: '删除恢复前的旧数据…' }).click();
  await ok('removing it asks first')(ask.filter({ hasText: '之后无法再回到恢复前的数据' }).waitFor());
  await ask.getByRole('button', { name: '取消' }).click();
  await ok('the question can be declined')(ask.waitFor({ state: 'detached' }));
  check(existsSync(join(profile, '.tlbackup-previous', 'velthorn.db')), 'declining keeps the previous library');
  await previous.getByRole('button', { name: '删除恢复前的旧数据…' }).click();
  await ask.getByRole('button', { name: '删除' }).click();
  await ok('confirming removes it')(previous.waitFor({ state: 'detached' }));
  await ok('the screen says it is gone')(section(page).getByText('已删除恢复前的旧数据').waitFor());
  check(!existsSync(join(profile, '.tlbackup-previous')), 'the previous library is removed');

  // A hand-back whose confirmation failed at start: the page came up and offers it again.
  await page.evaluate(() => sessionStorage.setItem('tessaloom-localstorage-unconfirmed', 'disk full'));
  await page.reload();
  await openSettings(page);
  const unconfirmed = section(page).locator('#backup-unconfirmed');
  await ok('the failed confirmation is shown with its cause')(unconfirmed.filter({ hasText: 'disk full' }).waitFor());
  await unconfirmed.getByRole('button', { name: '重试确认' }).click();
  await ok('trying again confirms it')(section(page).getByText('已确认恢复的界面设置').waitFor());
  const flag = await eventually(() => page.evaluate(() => sessionStorage.getItem('tessaloom-localstorage-unconfirmed')),
    { accept: (v) => v === null }).catch((e) => e.last);
  check(flag === null, 'the flag is cleared');
  // A restore staged while this instance runs; a second instance must leave it waiting.
  const archive = join(data, 'b.tlbackup');
  const exported = await command(page, 'export_backup', { path: archive, includeEbooks: false });
  check(exported.ok !== undefined, `the backup is exported: ${JSON.stringify(exported)}`);
  const staged = await command(page, 'import_backup', { path: archive });
  check(staged.ok !== undefined, `the backup is staged: ${JSON.stringify(staged)}`);
  const relative = await command(page, 'import_backup', { path: 'b.tlbackup' });
  check(String(relative.err).startsWith('备份文件无效: 备份文件路径必须是完整的绝对路径'),
    `a relative path is refused: ${JSON.stringify(relative)}`);

  second = await startProgram(program, data);
  const other = await browser.newPage();
  other.on('pageerror', (e) => pageErrors.push(e.message));
  await other.goto(second.url);
  await openSettings(other);
  await ok('the second instance says why the restore waits')(
    section(other).getByText('备份尚未恢复：另一个 Tessaloom 实例正在使用此数据目录').waitFor());
  check(existsSync(join(profile, '.tlbackup-pending', 'restore.json')), 'the staged restore still waits');
  await other.close();
  await second.stop();
  second = null;

  check(pageErrors.length === 0, `no page errors: ${pageErrors.join('; ')}`);
} catch (e) {
  if (process.env.TL_SHOT) await page.screenshot({ path: process.env.TL_SHOT }).catch(() => {});
  check(false, e.stack || String(e));
} finally {
  await browser.close().catch(() => {});
  if (second) await second.stop();
  if (first) await first.stop();
}
finish();
