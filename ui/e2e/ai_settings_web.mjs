// The AI settings through the web host in headless Chromium: a profile is
// created against a fake OpenAI-compatible server on 127.0.0.1, tested before
// and after saving (the test of the unsaved form does not stay under the saved
// profile; the answer under the test button), its models fetched, one added and removed by hand, and a feature
// assigned, which cannot be set back to none; an edit with an empty key field
// keeps the key, its test's line goes with the save, and a test while editing
// tests the fields on the screen (a changed endpoint needs its key typed
// again); a refusal and an empty server error show the backend's text;
// a custom prompt is stored; deleting the profile asks first and names the
// feature that goes with it. The stored state is read back through the commands, and
// the key appears in no command reply the page received and nowhere in clear
// in the database files.
// Usage: node ai_settings_web.mjs <tessaloom>
import { createServer } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { command, dataDir, eventually, launch, startProgram, tally } from './reader_support.mjs';
// This test watches or stands in for commands as HTTP requests.
process.env.TESSALOOM_TEST_COMMANDS_OVER_HTTP = '1';

const [program] = process.argv.slice(2);
const { check, finish } = tally();
const settle = (promise, what) =>
  promise.then(() => check(true, what), (e) => check(false, `${what}: ${e.message.split('\n')[0]}`));
const KEY = 'sk-e2e-SECRET-91xq';
const WAIT = { timeout: 30000 };

// The provider: a model list and chat completions; "fake-401" is refused.
const requests = [];
const provider = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, body });
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/v1/models')
      return send(200, { object: 'list', data: [{ id: 'fake-chat-2' }, { id: 'fake-chat-1' }, { id: 'fake-401' }] });
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      const model = JSON.parse(body).model;
      if (model === 'fake-401') return send(401, { error: { message: 'invalid key' } });
      if (model === 'fake-500') {
        res.writeHead(500);
        return res.end();
      }
      return send(200, {
        id: 'c1', object: 'chat.completion', model,
        choices: [{ index: 0, message: { role: 'assistant', content: ` ok from ${model} ` }, finish_reason: 'stop' }],
      });
    }
    send(404, { error: { message: 'no route' } });
  });
});
await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve));
const endpoint = `http://127.0.0.1:${provider.address().port}/v1`;
const chats = () => requests.filter((r) => r.url === '/v1/chat/completions');

// Polls `probe` until it returns something truthy; a failed check when the deadline passes.
const until = (probe, what) => eventually(probe).catch((e) => {
  check(false, `${what} (last: ${JSON.stringify(e.last)})`);
  return null;
});

const data = dataDir();
const app = await startProgram(program, data);
const browser = await launch();
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const replies = [];
  page.on('response', (r) => {
    if (r.url().includes('/__cmd/')) replies.push(r.text().then((t) => `${r.url()} ${t}`, () => ''));
  });
  await page.goto(app.url);
  await page.getByRole('button', { name: '设置', exact: true }).click();
  const section = page.getByRole('region', { name: '设置' });
  await section.waitFor(WAIT);
  const ai = page.getByRole('region', { name: 'AI 接入', exact: true });

  // --- A new profile, tested as typed before it is saved.
  await ai.getByLabel('名称', { exact: true }).fill('本地模型');
  await ai.getByLabel('端点（留空用默认）').fill(endpoint);
  await ai.getByLabel('API Key').fill(KEY);
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  await settle(page.getByRole('status').filter({ hasText: '连接成功，模型回复：ok from gpt-5-mini' }).waitFor(WAIT),
    'the unsaved configuration is tested with the default model');
  check(chats()[0]?.auth === `Bearer ${KEY}`, `the test sent the typed key (${chats()[0]?.auth})`);
  check((await command(page, 'list_ai_profiles')).ok?.length === 0, 'testing stored nothing');

  await ai.getByRole('button', { name: '添加接入' }).click();
  const table = page.getByRole('table', { name: 'AI 接入列表' });
  await settle(table.getByRole('cell', { name: '本地模型', exact: true }).waitFor(WAIT), 'the new profile is listed');
  check(await page.getByText('连接成功，模型回复：ok from gpt-5-mini').count() === 0,
    'the test of the unsaved form is gone once the profile is saved');
  const profiles = (await command(page, 'list_ai_profiles')).ok ?? [];
  const profile = profiles[0];
  check(profiles.length === 1 && profile.protocol === 'openai-chat' && profile.base_url === endpoint &&
    profile.has_api_key === true, `the stored profile (${JSON.stringify(profiles)})`);
  check(await ai.getByLabel('API Key').inputValue() === '', 'the key field is empty once saved');

  // --- Models from the provider into the choice list, then a test of the saved profile.
  await ai.getByRole('button', { name: '获取模型列表' }).click();
  await settle(page.getByRole('status').filter({ hasText: '已获取 3 个模型' }).waitFor(WAIT), 'the models are fetched');
  // The notice can paint before the choice list takes the stored models.
  const sorted = JSON.stringify(['协议默认模型', 'fake-401', 'fake-chat-1', 'fake-chat-2']);
  await page.waitForFunction((want) =>
    JSON.stringify([...document.querySelectorAll('#ai-model option')].map((o) => o.textContent)) === want,
  sorted, WAIT).catch(() => {});
  const options = await ai.locator('#ai-model').locator('option').allTextContents();
  check(JSON.stringify(options) === sorted, `the choice list holds the sorted models (${JSON.stringify(options)})`);
  await until(async () => JSON.stringify((await command(page, 'list_ai_profiles')).ok?.[0]?.models) ===
    JSON.stringify(['fake-401', 'fake-chat-1', 'fake-chat-2']), 'the fetched models are stored');
  // A model the provider does not list joins the kept list by hand, and leaves it again.
  const keptModels = async () => JSON.stringify((await command(page, 'list_ai_profiles')).ok?.[0]?.models);
  await ai.getByLabel('手动添加模型').fill(' my-own-model ');
  await ai.getByRole('button', { name: '加入模型列表' }).click();
  await until(async () => await keptModels() === JSON.stringify(['fake-401', 'fake-chat-1', 'fake-chat-2', 'my-own-model']),
    'a typed model is kept with the list');
  await settle(page.waitForFunction(() => document.querySelector('#ai-model')?.value === 'my-own-model', null, WAIT),
    'the typed model is chosen');
  await ai.getByRole('button', { name: '移除所选模型' }).click();
  await until(async () => await keptModels() === JSON.stringify(['fake-401', 'fake-chat-1', 'fake-chat-2']),
    'the chosen model leaves the kept list');
  await ai.locator('#ai-model').selectOption('fake-chat-2');
  const before = chats().length;
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  const answer = page.getByRole('status').filter({ hasText: '模型回复：ok from fake-chat-2' });
  await settle(answer.waitFor(WAIT), 'the saved profile is tested with the chosen model');
  // The answer stands under the button, above the row of typed models: below
  // them a short window had it out of sight.
  const [button, said] = [await ai.getByRole('button', { name: '测试 AI 连接' }).boundingBox(), await answer.boundingBox()];
  const gap = button && said ? said.y - (button.y + button.height) : NaN;
  check(gap >= 0 && gap < 32, `the answer is drawn just under the test button (${gap} px below it)`);
  check(chats()[before]?.auth === `Bearer ${KEY}`, 'the saved key was used');

  // --- A refusal shows the backend's own text.
  await ai.locator('#ai-model').selectOption('fake-401');
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  await settle(page.getByRole('alert').filter({ hasText: 'AI 调用失败: OpenAI Chat HTTP 401 API key 无效或权限不足' }).waitFor(WAIT),
    'a refused test shows the backend text');
  // A server error with an empty body: the status and what to do, nothing after.
  await ai.getByLabel('手动添加模型').fill('fake-500');
  await ai.getByRole('button', { name: '加入模型列表' }).click();
  await settle(page.waitForFunction(() => document.querySelector('#ai-model')?.value === 'fake-500', null, WAIT),
    'the failing model is chosen');
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  const failed = page.getByRole('alert').filter({ hasText: 'OpenAI Chat HTTP 500' });
  await settle(failed.waitFor(WAIT), 'an empty server error shows the backend text');
  const failure = await failed.textContent().catch(() => '');
  check(failure === 'AI 调用失败: OpenAI Chat HTTP 500 服务商出错，请稍后重试',
    `and says what to do, with nothing trailing (${JSON.stringify(failure)})`);
  await ai.getByRole('button', { name: '移除所选模型' }).click();
  await until(async () => await keptModels() === JSON.stringify(['fake-401', 'fake-chat-1', 'fake-chat-2']),
    'the failing model leaves the kept list');

  // --- An edit with the key field left empty keeps the key.
  await ai.getByRole('button', { name: '编辑 本地模型' }).click();
  check(await ai.getByLabel('API Key').inputValue() === '', 'editing does not fill the key back');
  await ai.getByLabel('名称', { exact: true }).fill('本地模型 2');
  await ai.getByRole('button', { name: '保存修改' }).click();
  await settle(table.getByRole('cell', { name: '本地模型 2', exact: true }).waitFor(WAIT), 'the renamed profile is listed');
  await until(async () => (await command(page, 'list_ai_profiles')).ok?.[0]?.name === '本地模型 2', 'the new name is stored');
  check((await command(page, 'list_ai_profiles')).ok?.[0]?.has_api_key === true, 'the key is still stored');
  await ai.locator('#ai-model').selectOption('fake-chat-1');
  const beforeEdit = chats().length;
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  await settle(page.getByRole('status').filter({ hasText: '模型回复：ok from fake-chat-1' }).waitFor(WAIT),
    'the edited profile still passes');
  check(chats()[beforeEdit]?.auth === `Bearer ${KEY}`, 'the kept key is the one first given');
  // The test's line goes with the save: it told of the form before it.
  // The first save's 已保存 is still shown, so the line itself is waited for: it goes once the
  // save has been answered.
  await ai.getByRole('button', { name: '保存修改' }).click();
  await until(async () => await page.getByText('连接成功，模型回复').count() === 0,
    'the test line is gone after 保存修改');
  await settle(page.getByRole('status').filter({ hasText: '已保存' }).waitFor(WAIT), 'the edit is saved again');

  // --- A test while editing tests what is on the screen, never the saved profile.
  const closed = 'http://127.0.0.1:1/v1';
  await ai.getByLabel('端点（留空用默认）').fill(closed);
  const beforeClosed = chats().length;
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  const again = page.getByRole('alert').filter({ hasText: '请在 API Key 一栏再输入一次密钥后测试' });
  await settle(again.waitFor(WAIT), 'a changed endpoint without the key asks for the key, not a test of the saved one');
  check(chats().length === beforeClosed && await page.getByText('连接成功').count() === 0,
    'and nothing was sent to the saved endpoint');
  await ai.getByLabel('API Key').fill(KEY);
  check(await again.count() === 0, 'typing clears the line of the fields before');
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  await settle(page.getByRole('alert').filter({ hasText: 'AI 调用失败: OpenAI Chat 连接失败，请检查 base_url 与网络' }).waitFor(WAIT),
    'with the key typed the closed endpoint on the screen is the one tested');
  check(chats().length === beforeClosed, 'the saved endpoint got no request');
  await ai.getByLabel('API Key').fill('');
  await ai.getByLabel('端点（留空用默认）').fill(endpoint);
  await ai.getByRole('button', { name: '测试 AI 连接' }).click();
  await settle(page.getByRole('status').filter({ hasText: '模型回复：ok from fake-chat-1' }).waitFor(WAIT),
    'the stored endpoint typed back is tested as saved');

  // --- A feature assignment.
  await page.getByLabel('摘要使用的接入').selectOption({ label: '本地模型 2' });
  await page.getByLabel('摘要使用的模型').selectOption('fake-chat-1');
  await page.getByRole('button', { name: '保存摘要分配' }).click();
  const assigned = await until(async () => {
    const rows = (await command(page, 'list_ai_assignments')).ok ?? [];
    const row = rows.find((r) => r.feature === 'summarize');
    return row && row.profile_id === profile.id && row.model === 'fake-chat-1' && rows;
  }, 'the summary is assigned to the profile and model');
  check(assigned?.length === 1, `only the one feature is assigned (${JSON.stringify(assigned)})`);
  // No command takes an assignment back to none: the choice is not offered once stored.
  const none = (feature) => page.getByLabel(`${feature}使用的接入`, { exact: true }).locator('option[value=""]');
  await settle(page.waitForFunction(() => document.querySelector('select[aria-label="摘要使用的接入"] option[value=""]')?.disabled,
    null, WAIT), 'an assigned feature offers no way back to none');
  check(await none('翻译').isDisabled() === false, 'a feature without an assignment still shows none');
  check(await page.getByText('已分配的功能不能改回未分配').count() === 1, 'and the page says why');

  // --- A custom prompt, stored trimmed.
  await page.getByLabel('摘要', { exact: true }).fill('  只用三句话概括。 ');
  await page.locator('.settings-prompt').first().getByRole('button', { name: '保存' }).click();
  await until(async () => (await command(page, 'get_prompt', { task: 'summary' })).ok === '只用三句话概括。',
    'the summary prompt is stored');

  // --- Deleting the profile asks first, naming its key and the feature assigned to it.
  await ai.getByRole('button', { name: '删除 本地模型 2' }).click();
  const question = page.getByRole('dialog', { name: '删除 AI 接入' });
  await settle(question.waitFor(WAIT), 'deleting a profile asks first');
  const asked = await question.textContent().catch(() => '');
  check(asked.includes('保存的密钥会一并删除') && asked.includes('（摘要）'),
    `the question names the key and the assigned feature (${asked})`);
  await question.getByRole('button', { name: '取消' }).click();
  check((await command(page, 'list_ai_profiles')).ok?.length === 1, 'cancelled: the profile stays');
  check((await command(page, 'list_ai_assignments')).ok?.length === 1, 'and so does its assignment');
  await ai.getByRole('button', { name: '删除 本地模型 2' }).click();
  await question.getByRole('button', { name: '删除' }).click();
  await until(async () => (await command(page, 'list_ai_profiles')).ok?.length === 0, 'confirmed: the profile is gone');
  check((await command(page, 'list_ai_assignments')).ok?.length === 0, 'with its assignment');

  // --- The key never came back, and is not on disk in clear.
  const texts = await Promise.all(replies);
  check(texts.length > 10, `the page's replies were recorded (${texts.length})`);
  const leaked = texts.filter((t) => t.includes(KEY));
  check(leaked.length === 0, `no command reply holds the key (${leaked.join(' | ')})`);
  const dir = join(data, 'com.velthorn.app');
  for (const name of readdirSync(dir).filter((n) => n.startsWith('velthorn.db')))
    check(!readFileSync(join(dir, name)).includes(KEY), `${name} holds no clear key`);
  check(errors.length === 0, `no page errors (${errors.join('; ')})`);
} catch (e) {
  check(false, `the run broke off: ${e.stack ?? e}`);
} finally {
  await browser.close();
  await app.stop();
  provider.close();
}
finish();
