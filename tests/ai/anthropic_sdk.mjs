// The fake Anthropic Messages server, checked with the official SDK.
import { startFake, sdk, check, eq, expectBroken, finish, REPLY, FIRST_THREE } from './fake.mjs';

const Anthropic = sdk('@anthropic-ai/sdk');
const fake = await startFake();
const client = new Anthropic({ apiKey: 'sk-ant-test', baseURL: fake.base, maxRetries: 0 });
const messages = [{ role: 'user', content: 'hi' }];

await check('one-shot', async () => {
  const r = await client.messages.create({ model: 'm', max_tokens: 64, messages });
  eq(r.content[0].text, REPLY, 'text');
  eq(r.usage.input_tokens, 25, 'input tokens');
});
await check('stream', async () => {
  let text = '';
  const stream = await client.messages.create({ model: 'm', max_tokens: 64, messages, stream: true });
  for await (const e of stream)
    if (e.type === 'content_block_delta' && e.delta.type === 'text_delta') text += e.delta.text;
  eq(text, REPLY, 'streamed text');
});
await check('stream helper', async () => {
  const stream = client.messages.stream({ model: 'm', max_tokens: 64, messages });
  const final = await stream.finalMessage();
  eq(final.content[0].text, REPLY, 'final text');
  eq(final.usage.output_tokens, 7, 'output tokens');
});
await check('broken stream', async () => {
  const e = await expectBroken(async (add) => {
    const stream = await client.messages.create({ model: 'fake-reset', max_tokens: 64, messages, stream: true });
    for await (const e of stream)
      if (e.type === 'content_block_delta' && e.delta.type === 'text_delta') add(e.delta.text);
  }, FIRST_THREE);
  if (!(e instanceof Anthropic.APIConnectionError)) throw e;
});
await check('401', async () => {
  try {
    await client.messages.create({ model: 'fake-401', max_tokens: 64, messages });
    throw new Error('no error');
  } catch (e) {
    if (!(e instanceof Anthropic.AuthenticationError)) throw e;
  }
});
await check('model list', async () => {
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  eq(ids.join(','), 'b-model,a-model', 'ids');
});

fake.stop();
finish();
