// The fake OpenAI Chat and Responses servers, checked with the official SDK.
import { startFake, sdk, check, eq, expectBroken, finish, REPLY, FIRST_THREE } from './fake.mjs';

const OpenAI = sdk('openai');
const fake = await startFake();
const client = new OpenAI({ apiKey: 'sk-test', baseURL: `${fake.base}/v1`, maxRetries: 0 });
const messages = [{ role: 'user', content: 'hi' }];

await check('chat one-shot', async () => {
  const r = await client.chat.completions.create({ model: 'm', messages });
  eq(r.choices[0].message.content, REPLY, 'content');
  eq(r.usage.prompt_tokens, 11, 'prompt tokens');
});
await check('chat stream', async () => {
  let text = '';
  const stream = await client.chat.completions.create({ model: 'm', messages, stream: true });
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  eq(text, REPLY, 'streamed text');
});
await check('chat stream helper', async () => {
  const stream = client.beta.chat.completions.stream({ model: 'm', messages });
  const done = await stream.finalChatCompletion();
  eq(done.choices[0].message.content, REPLY, 'final content');
});
// node-fetch under the SDK reports the cut-off chunked body.
const premature = (e) => eq(e.code ?? e.message, 'ERR_STREAM_PREMATURE_CLOSE', 'error');
await check('chat broken stream', async () => {
  premature(await expectBroken(async (add) => {
    const stream = await client.chat.completions.create({ model: 'fake-reset', messages, stream: true });
    for await (const chunk of stream) add(chunk.choices[0]?.delta?.content ?? '');
  }, FIRST_THREE));
});
await check('chat 401', async () => {
  try {
    await client.chat.completions.create({ model: 'fake-401', messages });
    throw new Error('no error');
  } catch (e) {
    if (!(e instanceof OpenAI.AuthenticationError)) throw e;
    eq(e.code, 'invalid_api_key', 'error code');
  }
});
await check('responses one-shot', async () => {
  const r = await client.responses.create({ model: 'm', input: 'hi' });
  eq(r.output_text, REPLY, 'output_text');
  eq(r.usage.output_tokens, 5, 'output tokens');
});
await check('responses stream', async () => {
  let text = '';
  const stream = await client.responses.create({ model: 'm', input: 'hi', stream: true });
  let completed = null;
  for await (const e of stream) {
    if (e.type === 'response.output_text.delta') text += e.delta;
    if (e.type === 'response.completed') completed = e.response;
  }
  eq(text, REPLY, 'streamed text');
  eq(completed.usage.input_tokens, 11, 'input tokens');
});
await check('responses stream helper', async () => {
  const stream = client.responses.stream({ model: 'm', input: 'hi' });
  const final = await stream.finalResponse();
  eq(final.output[0].content[0].text, REPLY, 'final text');
});
await check('responses broken stream', async () => {
  premature(await expectBroken(async (add) => {
    const stream = await client.responses.create({ model: 'fake-reset', input: 'hi', stream: true });
    for await (const e of stream) if (e.type === 'response.output_text.delta') add(e.delta);
  }, FIRST_THREE));
});
await check('model list', async () => {
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  eq(ids.join(','), 'b-model,a-model', 'ids');
});

fake.stop();
finish();
