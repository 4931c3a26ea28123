// What the AI settings forms send and offer: pure functions, checked without
// a backend.
import type { AiAssignment, AiConfig, AiProfile } from './aiApi';

export const AI_PROTOCOLS: [string, string, string][] = [
  // id, name shown, default endpoint shown as a placeholder
  ['openai-chat', 'OpenAI Chat（兼容接口）', 'https://api.openai.com/v1'],
  ['openai-responses', 'OpenAI Responses', 'https://api.openai.com/v1'],
  ['anthropic', 'Anthropic', 'https://api.anthropic.com'],
  ['gemini', 'Gemini', 'https://generativelanguage.googleapis.com'],
];

export const AI_FEATURES: [string, string][] = [
  ['summarize', '摘要'],
  ['translate', '翻译'],
  ['selection_translate', '划词翻译'],
  ['interpret', '解读'],
  ['classify', '分类'],
];

export const PROMPT_TASKS: [string, string][] = [
  ['summary', '摘要'],
  ['translate', '翻译'],
  ['selection_translate', '划词翻译'],
];

export const protocolName = (id: string) => AI_PROTOCOLS.find(([p]) => p === id)?.[1] ?? id;
export const defaultEndpoint = (id: string) => AI_PROTOCOLS.find(([p]) => p === id)?.[2] ?? '';

export type ProfileForm = {
  id: number | null; // null: a profile not saved yet
  name: string;
  protocol: string;
  baseUrl: string;
  apiKey: string; // never filled from the backend: empty means "keep the saved key"
  clearApiKey: boolean;
  model: string; // the model a test asks; empty for the protocol's default
};

export const emptyProfileForm = (): ProfileForm => ({
  id: null, name: '', protocol: 'openai-chat', baseUrl: '', apiKey: '', clearApiKey: false, model: '',
});

export const editProfileForm = (p: AiProfile): ProfileForm => ({
  id: p.id, name: p.name, protocol: p.protocol, baseUrl: p.base_url, apiKey: '', clearApiKey: false,
  model: p.models[0] ?? '',
});

// Which test a form runs. A saved profile shown as stored is tested as
// stored; anything else as typed, without saving it. A changed endpoint
// cannot be tested with the saved key, which never comes back to the page:
// the key must be typed again, rather than a test of something not shown.
export type TestPlan =
  | { command: 'test_ai_profile'; profileId: number; model: string }
  | { command: 'test_ai_connection'; config: AiConfig }
  | { command: 'none'; reason: string };

export const KEY_AGAIN = '端点已改动，而已保存的密钥不会回到页面：请在 API Key 一栏再输入一次密钥后测试。';

// The backend trims the endpoint and drops one trailing "/".
const endpointOf = (text: string) => text.trim().replace(/\/$/, '');

export function testPlan(form: ProfileForm, saved: AiProfile | null): TestPlan {
  if (form.id !== null && form.apiKey.trim() === '' && !form.clearApiKey) {
    if (!saved || endpointOf(form.baseUrl) === endpointOf(saved.base_url))
      return { command: 'test_ai_profile', profileId: form.id, model: form.model };
    if (saved.has_api_key) return { command: 'none', reason: KEY_AGAIN };
  }
  return {
    command: 'test_ai_connection',
    config: {
      provider: form.protocol,
      api_key: form.clearApiKey ? '' : form.apiKey,
      base_url: form.baseUrl,
      model: form.model,
    },
  };
}

// The models a choice list offers: the fetched ones, with a chosen model that
// is not among them kept in front so the list never silently changes it.
export function modelChoices(models: string[], chosen: string): string[] {
  return chosen !== '' && !models.includes(chosen) ? [chosen, ...models] : models;
}

// The endpoint as the list shows it.
export const endpointText = (p: AiProfile) => (p.base_url === '' ? `默认（${defaultEndpoint(p.protocol)}）` : p.base_url);

// The question before a profile goes: its sealed key and every feature assigned to it go
// with it (the assignments follow their profile), and none of that comes back.
export function deleteProfileQuestion(p: AiProfile, assignments: AiAssignment[]): string {
  const names = [...AI_FEATURES, ['speech', '朗读'] as [string, string]];
  const features = assignments.filter((a) => a.profile_id === p.id)
    .map((a) => names.find(([f]) => f === a.feature)?.[1] ?? a.feature);
  const parts = [
    p.has_api_key ? '保存的密钥会一并删除' : '',
    features.length ? `分配给它的功能（${features.join('、')}）会变为未分配` : '',
  ].filter(Boolean);
  return `删除 AI 接入「${p.name}」？${parts.length ? `${parts.join('，')}。` : ''}删除后无法恢复。`;
}
