// The fake Gemini server, checked with the official SDK.
import { startFake, sdk, check, eq, expectBroken, finish, REPLY, FIRST_THREE } from './fake.mjs';

const { GoogleGenAI, ApiError } = sdk('@google/genai');
const fake = await startFake();
const ai = new GoogleGenAI({ apiKey: 'g-test', httpOptions: { baseUrl: fake.base } });

await check('one-shot', async () => {
  const r = await ai.models.generateContent({ model: 'm', contents: 'hi' });
  eq(r.text, REPLY, 'text');
  eq(r.usageMetadata.promptTokenCount, 9, 'prompt tokens');
});
await check('stream', async () => {
  let text = '';
  for await (const chunk of await ai.models.generateContentStream({ model: 'm', contents: 'hi' }))
    text += chunk.text ?? '';
  eq(text, REPLY, 'streamed text');
});
await check('broken stream', async () => {
  // undici under the SDK ends the body read with its own "terminated".
  const e = await expectBroken(async (add) => {
    for await (const chunk of await ai.models.generateContentStream({ model: 'fake-reset', contents: 'hi' }))
      add(chunk.text ?? '');
  }, FIRST_THREE);
  eq(e.message, 'terminated', 'error');
});
await check('401', async () => {
  try {
    await ai.models.generateContent({ model: 'fake-401', contents: 'hi' });
    throw new Error('no error');
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    eq(e.status, 401, 'status');
  }
});
await check('model list', async () => {
  const names = [];
  for await (const m of await ai.models.list()) names.push(m.name);
  eq(names.join(','), 'models/gemini-2.5-flash,models/gemini-2.5-pro', 'names');
});

fake.stop();
finish();
