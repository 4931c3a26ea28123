// The Docker data-disk panel in headless Chromium through the web host: the
// panel shows where the data lies and its size, a move to another file
// system shows its live progress bar while a fake `cp` holds the copy half
// done, then ends with the link in the old place; a refused move names its
// step log. Fake `systemctl` and `docker` stand in for Docker Desktop.
// Usage: node docker_disk_web.mjs <tessaloom> <screenshot directory>
import { chmodSync, closeSync, existsSync, ftruncateSync, lstatSync, mkdirSync, mkdtempSync, openSync,
  readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const { check, finish } = tally();

// The data and the target must lie on two file systems.
const home = mkdtempSync('/dev/shm/tl-home-');
const targetRoot = mkdtempSync(join(tmpdir(), 'tl-target-'));
process.on('exit', () => {
  rmSync(home, { recursive: true, force: true });
  rmSync(targetRoot, { recursive: true, force: true });
});
if (statSync(home).dev === statSync(targetRoot).dev) {
  console.log('skipped: /dev/shm and the temporary directory are one file system');
  process.exit(0);
}
const data = join(home, '.docker/desktop/vms/0/data');
mkdirSync(join(data, 'main'), { recursive: true });
const GiB = 1073741824;
const disk = openSync(join(data, 'Docker.raw'), 'w');
ftruncateSync(disk, 3 * GiB); // sparse, as the machine's disk is
closeSync(disk);
const settings = '{"a":1}';
writeFileSync(join(data, 'main/settings.json'), settings);
const target = join(targetRoot, 'Docker');

const bin = mkdtempSync(join(tmpdir(), 'tl-fake-disk-'));
const calls = join(bin, 'calls.log');
const go = join(bin, 'go');
const script = (body) => `#!${process.execPath}
const fs = require('fs'), path = require('path'), { spawnSync } = require('child_process');
const args = process.argv.slice(2);
fs.appendFileSync(${JSON.stringify(calls)}, JSON.stringify([path.basename(process.argv[1]), ...args]) + '\\n');
${body}`;
writeFileSync(join(bin, 'systemctl'), script('process.exit(0);'));
writeFileSync(join(bin, 'docker'), script(`
// Docker Desktop's own engine: the move waits for nothing else.
if (args[0] === 'info' && args.includes('{{.OperatingSystem}}')) { process.stdout.write('Docker Desktop\\n'); process.exit(0); }
if (args[0] === 'info') { process.stdout.write('27.0.0-fake\\n'); process.exit(0); }
if (args[0] === 'context' && args[1] === 'show') { process.stdout.write('desktop-linux\\n'); process.exit(0); }
if (args[0] === '--version') { process.stdout.write('Docker version 27.0.0-fake\\n'); process.exit(0); }
process.exit(1);`));
// Half the disk at once, then the real copy once the test says go.
writeFileSync(join(bin, 'cp'), script(`
const [src, dst] = args.slice(-2);
const fd = fs.openSync(path.join(dst, 'Docker.raw'), 'w');
fs.ftruncateSync(fd, fs.statSync(path.join(src, 'Docker.raw')).size / 2);
fs.closeSync(fd);
// The test's go file, or a failed copy after 60 s.
const deadline = Date.now() + 60000;
const wait = () => {
  if (Date.now() > deadline) process.exit(1);
  if (!fs.existsSync(${JSON.stringify(go)})) return setTimeout(wait, 50);
  process.exit(spawnSync('/bin/cp', args, { stdio: 'inherit' }).status ?? 1);
};
wait();`));
for (const name of ['systemctl', 'docker', 'cp']) chmodSync(join(bin, name), 0o755);
process.env.PATH = `${bin}:${process.env.PATH}`;
process.env.HOME = home;
const cache = mkdtempSync(join(tmpdir(), 'tl-cache-'));
process.env.XDG_CACHE_HOME = cache;
mkdirSync(join(cache, 'com.velthorn.app'));
const log = join(cache, 'com.velthorn.app', 'docker-move.log');

const app = await startProgram(program, dataDir());
const browser = await launch();
const page = await browser.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
const T = { timeout: 30000 };
const until = (probe, ms = 30000) => eventually(probe, { timeout: ms }).catch((e) => e.last);
const panel = page.getByRole('region', { name: '设置' }).locator('[aria-label="Docker 数据盘"]');
const made = () => (existsSync(calls) ? readFileSync(calls, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);

try {
  await page.goto(app.url);
  await page.getByRole('tree', { name: '订阅源' }).waitFor(T);
  await page.getByRole('button', { name: '设置' }).click();
  await ok('the panel shows where the data lies')(panel.getByText(data, { exact: true }).waitFor(T));
  await ok('the panel shows its size')(panel.getByText('3.0 GB', { exact: true }).waitFor(T));
  await ok('the panel says it was never moved')(panel.getByText('仍在原位置').waitFor(T));

  // A refused move names its log.
  const field = panel.getByLabel('迁移到目录');
  await field.fill('relative/dir');
  await panel.getByRole('button', { name: '迁移', exact: true }).click();
  await panel.getByRole('button', { name: '确认迁移' }).click();
  await ok('a relative target is refused with the log path')(
    panel.getByRole('alert').getByText(`目标路径必须是绝对路径（详细日志：${log}）`, { exact: true }).waitFor(T));
  check(existsSync(log) && readFileSync(log, 'utf8').includes('迁移失败：目标路径必须是绝对路径'), 'the refusal is logged');

  await field.fill(`  ${target}  `);
  await panel.getByRole('button', { name: '迁移', exact: true }).click();
  await ok('the question shows the amount to copy')(panel.getByRole('group', { name: '确认迁移' }).getByText(/将复制约 3\.0 GB/).waitFor(T));
  await panel.getByRole('button', { name: '确认迁移' }).click();
  const bar = panel.getByRole('progressbar', { name: '迁移进度' });
  // Half the disk of the whole data, in whole percent.
  const percent = Math.floor((1.5 * GiB * 100) / (3 * GiB + settings.length));
  const half = await until(async () => (await bar.evaluate((el) => el.value).catch(() => -1)) === percent, 60000);
  check(half, `the progress bar stands at ${percent} while half the disk is copied`);
  await ok('the phase reads as copying with its percentage')(panel.getByText(`正在复制数据 ${percent}%`).waitFor(T));
  check(await panel.getByRole('button', { name: '迁移', exact: true }).isDisabled(), 'the move button is disabled while moving');
  await panel.screenshot({ path: join(shots, 'docker_disk_progress.png') });
  writeFileSync(go, '');

  const done = `已迁移到 ${join(target, 'wsl')}（约 3.0 GB），Docker 已恢复运行`;
  await ok('the move reports its success')(panel.getByText(done, { exact: true }).waitFor({ timeout: 60000 }));
  check(!(await bar.isVisible()), 'the progress bar goes when the move ends');
  await ok('the panel shows the new location')(panel.getByText(join(target, 'wsl'), { exact: true }).waitFor(T));
  await ok('the panel says the old place is a link')(panel.getByText('已迁移，原位置是指向这里的链接').waitFor(T));
  check(lstatSync(data).isSymbolicLink() && readlinkSync(data) === join(target, 'wsl'), 'the data directory is a link to the copy');
  check(statSync(join(target, 'wsl', 'Docker.raw')).size === 3 * GiB, 'the copy holds the whole disk');
  const verbs = made().filter((c) => c[0] === 'systemctl').map((c) => c[2]);
  check(JSON.stringify(verbs) === '["stop","start"]', `Docker Desktop is stopped, then started (${verbs})`);
  const text = readFileSync(log, 'utf8');
  check(text.includes('复制完成且校验一致') && text.includes('迁移成功，旧副本已清理'), 'the step log holds the copy and the clean-up');
  await panel.screenshot({ path: join(shots, 'docker_disk_done.png') });
  check(errors.length === 0, `no page errors (${errors})`);
} catch (e) {
  check(false, `unexpected: ${e.stack}`);
  await page.screenshot({ path: join(shots, 'docker_disk_failure.png'), fullPage: true }).catch(() => {});
} finally {
  writeFileSync(go, '');
  await browser.close();
  await app.stop();
}
finish();
