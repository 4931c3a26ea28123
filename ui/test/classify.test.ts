import { describe, expect, it } from 'vitest';
import { labelsFromText, parseEnd } from '../src/classify/api';

describe('classification end', () => {
  it.each([
    ['done:12', { ok: true, count: 12 }],
    ['done:0', { ok: true, count: 0 }],
    ['error:AI 调用失败: OpenAI Chat HTTP 500  x', { ok: false, message: 'AI 调用失败: OpenAI Chat HTTP 500  x' }],
    ['error:done:1', { ok: false, message: 'done:1' }],
  ])('%s', (payload, end) => expect(parseEnd(payload)).toEqual(end));
});

describe('labels from the editor', () => {
  it('keeps one label per non-blank line, in order, duplicates included', () => {
    expect(labelsFromText(' 科技 \n\n体育\n　\n体育')).toEqual([' 科技 ', '体育', '体育']);
  });
});
