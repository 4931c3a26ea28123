import { describe, expect, it } from 'vitest';
import { exportSubscriptions, importSummary, PRIORITY_ERROR, proxyTestTarget, proxyUrlArg, ruleArgs } from './logic';

describe('rule form to add_rule arguments', () => {
  const form = { field: 'title', matchType: 'contains', pattern: ' 广告 ', action: 'mark_read', priority: '' };
  it.each([
    ['', 0],
    [' 7 ', 7],
    ['-3', -3],
    ['+12', 12],
    ['9007199254740991', 9007199254740991],
  ])('priority %j becomes %d, the pattern keeps its blanks', (priority, want) => {
    expect(ruleArgs({ ...form, priority })).toEqual({
      field: 'title', matchType: 'contains', pattern: ' 广告 ', action: 'mark_read', priority: want,
    });
  });
  it.each(['1.5', 'abc', '1e3', '9007199254740993', '--1'])('priority %j is refused', (priority) => {
    expect(ruleArgs({ ...form, priority })).toEqual({ error: PRIORITY_ERROR });
  });
});

describe('proxy form', () => {
  it.each([
    ['  127.0.0.1:7897 ', '127.0.0.1:7897'],
    ['   ', null],
    ['', null],
  ])('set_proxy gets %j as %j', (typed, want) => {
    expect(proxyUrlArg(typed)).toBe(want);
  });

  const info = { mode: 'auto' as const, manual_url: 'http://m:1', detected: 'http://d:2', effective: 'http://e:3' };
  it.each([
    ['manual', ' http://typed:9 ', info, 'http://typed:9'],
    ['manual', '  ', info, null],
    ['auto', 'http://typed:9', info, 'http://e:3'],
    ['off', 'http://typed:9', { ...info, effective: null }, null],
    ['auto', '', null, null],
  ] as const)('mode %s with %j tests %j', (mode, typed, current, want) => {
    expect(proxyTestTarget(mode, typed, current)).toBe(want);
  });
});

describe('import summary', () => {
  it.each([
    [{ added: 2, skipped_existing: 0, failed: [] }, '已导入 2 个订阅'],
    [{ added: 0, skipped_existing: 1, failed: [['x', '订阅地址为空']] }, '已导入 0 个订阅，跳过 1 个已订阅，1 个失败'],
  ] as const)('%j reads %j', (result, want) => {
    expect(importSummary({ ...result, failed: [...result.failed] as [string, string][] })).toBe(want);
  });
});

describe('OPML export by host', () => {
  function host(desktop: boolean, chosen: string | null) {
    const calls: string[] = [];
    return {
      calls,
      desktop,
      saveDialog: async (p: string) => (calls.push(`dialog ${p}`), chosen),
      exportTo: async (p: string) => (calls.push(`to ${p}`), 4),
      exportText: async () => (calls.push('text'), { text: '<opml/>', count: 3 }),
      download: (t: string, name: string) => void calls.push(`download ${name} ${t}`),
    };
  }
  it.each([
    [true, '/home/u/订阅.opml', '已导出 4 个订阅到 /home/u/订阅.opml',
      ['dialog tessaloom-subscriptions.opml', 'to /home/u/订阅.opml']],
    [true, null, null, ['dialog tessaloom-subscriptions.opml']],
    [false, null, '已导出 3 个订阅', ['text', 'download tessaloom-subscriptions.opml <opml/>']],
  ])('desktop %s, dialog %j: %j', async (desktop, chosen, message, calls) => {
    const h = host(desktop, chosen);
    expect(await exportSubscriptions(h)).toBe(message);
    expect(h.calls).toEqual(calls);
  });
});
