// Reading aloud through the web host in headless Chromium, against a speech
// server inside this script on 127.0.0.1: the speech settings are saved and
// previewed on the settings screen, the reader's read-aloud button plays the
// first segment while the next is being made, stop ends both the audio and
// the backend's request in flight, and after a clear reading says why not.
// Usage: node speech_web.mjs <tessaloom>
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { command, dataDir, databasePath, eventually, startProgram, tally } from './reader_support.mjs';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const LIMIT = 30000;

// Half a second of 16-bit mono silence at 8 kHz.
function wav() {
  const data = Buffer.alloc(8000);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVE', 8);
  head.write('fmt ', 12);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(8000, 24);
  head.writeUInt32LE(16000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// Sentences enough for two segments; the second never gets its audio.
const sentences = Array.from({ length: 60 }, (_, i) => `这是第${i + 1}句，用来测试朗读的分段与停止是否正常。`);
const speech = { requests: [], held: 0, heldClosed: 0 };
let base = '';
const server = createServer((req, res) => {
  const path = new URL(req.url, base).pathname;
  if (path === '/news.xml') {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
    res.end(`<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>朗读源</title><link>${base}/</link><description>d</description>
<item><title>朗读测试文章</title><link>${base}/a/1</link><guid>${base}/a/1</guid>
<pubDate>${new Date(Date.UTC(2026, 0, 1)).toUTCString()}</pubDate>
<description>${sentences.map((s) => `&lt;p&gt;${s}&lt;/p&gt;`).join('')}</description></item>
</channel></rss>`);
    return;
  }
  if (path !== '/v1/audio/speech' || req.method !== 'POST') {
    res.writeHead(404);
    res.end();
    return;
  }
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const asked = JSON.parse(body);
    speech.requests.push(asked);
    if (asked.input.includes('用来测试') && !asked.input.includes('第1句，')) {
      speech.held++;
      res.on('close', () => speech.heldClosed++);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'audio/wav' });
    res.end(wav());
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
base = `http://127.0.0.1:${server.address().port}`;

const data = dataDir();
const app = await startProgram(program, data);
// Profiles are seeded in the store: one that can speak, one that cannot.
execFileSync('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute("INSERT INTO ai_profiles (id, name, protocol, base_url, api_key, models, created_at) VALUES (1, '本机语音', 'openai-chat', ?, 'sk-e2e-speech', '[\\"tts-1\\"]', 1)", (sys.argv[2],))
db.execute("INSERT INTO ai_profiles (id, name, protocol, base_url, api_key, models, created_at) VALUES (2, '克劳德', 'anthropic', '', 'k', '[]', 1)")
db.commit()
`, databasePath(data), `${base}/v1`]);

const profileDir = mkdtempSync(join(tmpdir(), 'tl-chromium-'));
process.on('exit', () => rmSync(profileDir, { recursive: true, force: true }));
const browser = await chromium.launchPersistentContext(profileDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1320, height: 900 },
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});
const page = await browser.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
const call = (name, args) => command(page, name, args);
const ok = (what) => (p) => p.then(() => true, (e) => check(false, `${what}: ${e.message.split('\n')[0]}`) && false);
// Polls `probe` until `want` holds of its value; the last value either way.
const until = (probe, want) => eventually(probe, { timeout: LIMIT, accept: want }).catch((e) => e.last);
// Member order is checked by the backend's own tests; here only the values.
const sorted = (v) => (v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v);
const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));

try {
  await page.goto(app.url);
  await ok('the reader appears')(page.getByRole('tree', { name: '订阅源' }).waitFor({ timeout: LIMIT }));
  const profilesListed = (await call('list_ai_profiles', {})).err === undefined;

  // Settings: saved as edited (trimmed by the backend), then previewed.
  const wanted = { profile_id: 1, model: 'tts-1', voice: 'nova', speed: 1.5 };
  const settingsScreen = page.getByRole('region', { name: '设置' });
  const section = settingsScreen.locator('section', { has: page.getByRole('heading', { name: '朗读' }) });
  if (!profilesListed) {
    // Without the profile list the panel offers only the stored profile.
    console.log('skipped: choosing among listed profiles (no list_ai_profiles in this build)');
    check((await call('set_speech_settings', { settings: { ...wanted, model: 'old' } })).ok === null,
      'a first choice is stored by command');
  }
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await ok('the speech section appears')(section.waitFor({ timeout: LIMIT }));
  const profileBox = section.getByLabel('接入');
  if (profilesListed) {
    await ok('the speaking profile is offered')(profileBox.locator('option', { hasText: '本机语音' })
      .waitFor({ state: 'attached', timeout: LIMIT }));
    check(await profileBox.locator('option', { hasText: '克劳德' }).count() === 0, 'an Anthropic profile is not offered');
  } else {
    check(await until(() => section.getByLabel('模型').inputValue(), (v) => v === 'old') === 'old',
      'the form opens with the stored choice');
  }
  await profileBox.selectOption('1');
  await section.getByLabel('模型').fill('  tts-1 ');
  await section.getByLabel('音色').fill('nova');
  await section.getByLabel('语速').fill('1.5');
  await section.getByRole('button', { name: '保存', exact: true }).click();
  const saved = await until(() => call('get_speech_settings', {}), (r) => same(r.ok, wanted));
  check(same(saved.ok, wanted), `the settings reach the store trimmed (${JSON.stringify(saved)})`);
  check(await until(() => section.getByLabel('模型').inputValue(), (v) => v === 'tts-1') === 'tts-1',
    'the form shows what was stored');

  const heard = speech.requests.length;
  await section.getByLabel('音色').fill('echo');
  await section.getByRole('button', { name: '试听', exact: true }).click();
  const previewSrc = await until(() => section.locator('audio').evaluate((a) => a.src), (s) => s.startsWith('blob:'));
  check(previewSrc.startsWith('blob:'), `the preview plays its clip (${previewSrc})`);
  check(speech.requests.length > heard && speech.requests.at(-1).voice === 'echo', 'the preview asks with the edited voice');
  check(same((await call('get_speech_settings', {})).ok, wanted), 'a preview saves nothing');
  await page.getByRole('button', { name: '返回阅读' }).click();

  // Reading aloud: the first segment plays, the second is asked for meanwhile.
  const feed = await call('add_feed', { url: `${base}/news.xml`, folderId: null });
  check(feed.ok?.id > 0, `the feed is added (${JSON.stringify(feed.err)})`);
  const fetched = await call('refresh_feed_cmd', { feedId: feed.ok?.id });
  check(fetched.err === undefined, `the feed is fetched (${JSON.stringify(fetched)})`);
  await page.reload();
  await page.getByRole('tree', { name: '订阅源' }).getByRole('treeitem').filter({ hasText: '朗读源' }).click();
  await page.getByRole('listbox', { name: '文章' }).getByRole('option').first().click();
  const reader = page.getByRole('region', { name: '阅读' });
  await ok('the article opens')(reader.locator('.reader-body').waitFor({ timeout: LIMIT }));
  const before = speech.requests.length;
  await reader.getByRole('button', { name: '朗读', exact: true }).click();
  const audio = reader.locator('audio.read-aloud-audio');
  const src = await until(() => audio.evaluate((a) => a.src), (s) => s.startsWith('blob:'));
  check(src.startsWith('blob:'), `read aloud gives the audio element its clip (${src})`);
  await ok('the button turns into stop')(reader.getByRole('button', { name: '停止朗读' }).waitFor({ timeout: LIMIT }));
  const asked = speech.requests.slice(before);
  check(asked[0]?.input.startsWith('朗读测试文章。') && asked[0]?.voice === 'nova' && asked[0]?.speed === 1.5,
    `the first segment is the title and text with the stored voice and speed (${JSON.stringify(asked[0])})`);
  check([...(asked[0]?.input ?? '')].length <= 900, 'a segment holds at most 900 characters');
  check(await until(() => speech.held, (n) => n >= 1) >= 1, 'the next segment is asked for while one plays');

  await reader.getByRole('button', { name: '停止朗读' }).click();
  await ok('stop turns the button back')(reader.getByRole('button', { name: '朗读', exact: true }).waitFor({ timeout: LIMIT }));
  check(await audio.evaluate((a) => !a.hasAttribute('src') && a.paused), 'stop takes the clip off the audio element');
  check(await until(() => speech.heldClosed, (n) => n >= speech.held) >= speech.held,
    `stop ends the request in flight (${speech.heldClosed} of ${speech.held})`);
  check(await reader.getByRole('alert').count() === 0, 'stopping shows no error');

  // Clearing in the settings: reading then fails with the backend's text.
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await section.getByRole('button', { name: '清除', exact: true }).click();
  const cleared = await until(() => call('get_speech_settings', {}), (r) => r.ok === null);
  check(cleared.ok === null, `clear removes the speech model (${JSON.stringify(cleared)})`);
  await ok('the section says nothing is configured')(section.getByText('尚未配置朗读模型').waitFor({ timeout: LIMIT }));
  await page.getByRole('button', { name: '返回阅读' }).click();
  await reader.getByRole('button', { name: '朗读', exact: true }).click();
  const alert = reader.getByRole('alert');
  await ok('an unconfigured reading says why')(alert.waitFor({ timeout: LIMIT }));
  check((await alert.textContent()) === '请在 AI 设置中单独配置朗读模型与音色', `the backend's text is shown (${await alert.textContent()})`);
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run ended early: ${e.message.split("\n").slice(0, 4).join(" / ")}`);
} finally {
  await browser.close();
  await app.stop();
  server.closeAllConnections();
  server.close();
}
finish();
