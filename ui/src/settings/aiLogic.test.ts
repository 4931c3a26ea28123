import { describe, expect, it } from 'vitest';
import { deleteProfileQuestion, editProfileForm, emptyProfileForm, KEY_AGAIN, modelChoices, testPlan } from './aiLogic';

const saved = {
  id: 4, name: 'Mine', protocol: 'anthropic', base_url: 'https://a.test', has_api_key: true, api_key_unreadable: false,
  models: ['m-1', 'm-2'], created_at: 1,
};

describe('AI profile form', () => {
  it('editing starts with an empty key field, whatever is stored', () => {
    expect(editProfileForm(saved)).toMatchObject({ id: 4, apiKey: '', clearApiKey: false, model: 'm-1' });
  });

  it.each([
    ['a saved profile with no new key is tested as stored', { apiKey: ' ' },
      { command: 'test_ai_profile', profileId: 4, model: 'm-1' }],
    ['a newly typed key is tested as typed, not saved', { apiKey: 'sk-new', baseUrl: 'https://b.test' },
      { command: 'test_ai_connection', config: { provider: 'anthropic', api_key: 'sk-new', base_url: 'https://b.test', model: 'm-1' } }],
    ['clearing the key tests without one', { apiKey: 'sk-x', clearApiKey: true },
      { command: 'test_ai_connection', config: { provider: 'anthropic', api_key: '', base_url: 'https://a.test', model: 'm-1' } }],
    ['the same endpoint written with a trailing slash is the stored one', { baseUrl: ' https://a.test/ ' },
      { command: 'test_ai_profile', profileId: 4, model: 'm-1' }],
    ['a changed endpoint without the key typed again is not tested', { baseUrl: 'http://127.0.0.1:9' },
      { command: 'none', reason: KEY_AGAIN }],
  ])('%s', (_, change, want) => {
    expect(testPlan({ ...editProfileForm(saved), ...change }, saved)).toEqual(want);
  });

  it('a changed endpoint of a profile without a key is tested as typed, keyless', () => {
    const keyless = { ...saved, protocol: 'openai-chat', has_api_key: false };
    expect(testPlan({ ...editProfileForm(keyless), baseUrl: 'http://127.0.0.1:9' }, keyless)).toEqual({
      command: 'test_ai_connection', config: { provider: 'openai-chat', api_key: '', base_url: 'http://127.0.0.1:9', model: 'm-1' },
    });
  });

  it('an unsaved form is always tested as typed', () => {
    expect(testPlan({ ...emptyProfileForm(), apiKey: '' }, null)).toEqual({
      command: 'test_ai_connection', config: { provider: 'openai-chat', api_key: '', base_url: '', model: '' },
    });
  });
});

describe('model choices', () => {
  it.each([
    [['a', 'b'], 'b', ['a', 'b']],
    [['a', 'b'], 'gone', ['gone', 'a', 'b']],
    [[], '', []],
  ])('%j with %j offers %j', (models, chosen, want) => {
    expect(modelChoices(models, chosen)).toEqual(want);
  });
});

describe('the question before a profile is deleted', () => {
  const other = { feature: 'translate', profile_id: 9, model: 'x' };
  it.each([
    ['names the key and every feature assigned to it', saved,
      [{ feature: 'summarize', profile_id: 4, model: 'm-1' }, other, { feature: 'speech', profile_id: 4, model: 'tts' }],
      '删除 AI 接入「Mine」？保存的密钥会一并删除，分配给它的功能（摘要、朗读）会变为未分配。删除后无法恢复。'],
    ['says nothing of a key it has not', { ...saved, has_api_key: false },
      [{ feature: 'classify', profile_id: 4, model: 'm-1' }],
      '删除 AI 接入「Mine」？分配给它的功能（分类）会变为未分配。删除后无法恢复。'],
    ['nor of features other profiles serve', { ...saved, has_api_key: false }, [other],
      '删除 AI 接入「Mine」？删除后无法恢复。'],
  ])('%s', (_, profile, assignments, want) => {
    expect(deleteProfileQuestion(profile, assignments)).toBe(want);
  });
});
