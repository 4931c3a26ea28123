import { describe, expect, it } from 'vitest';
import type { FeedWithCounts, FolderWithCount } from '../api';
import type { AccountView } from './api';
import { connectArgs, emptyForm, formOf, groupByAccount, isPlainHttp } from './logic';

describe('the plain http warning', () => {
  it.each([
    ['http://rss.example.com/', true],
    [' HTTP://rss.example.com ', true],
    ['http://127.0.0.1:8080/', true],
    ['http://localhost/', true],
    ['https://rss.example.com/', false],
    ['HTTPS://rss.example.com/', false],
    ['', false],
    ['rss.example.com', false],
    ['http:/broken', true],
  ])('%j warns: %s', (endpoint, warns) => {
    expect(isPlainHttp(endpoint)).toBe(warns);
  });
});

const stored: AccountView = {
  id: 7, kind: 'ttrss', name: '家里', endpoint: 'https://tt.example.com', username: 'me',
  last_synced_at: null, last_error: null, created_at: 1,
};

describe('the account form', () => {
  const form = { ...emptyForm(), kind: 'miniflux' as const, name: '  我的 Miniflux ', endpoint: ' https://mf.example.com/ ', credential: ' key ' };

  it('sends a new account with the name and endpoint trimmed and the credential as typed', () => {
    expect(connectArgs(form, null)).toEqual({
      id: null,
      input: { kind: 'miniflux', name: '我的 Miniflux', endpoint: 'https://mf.example.com/', username: '', credential: ' key ' },
    });
  });

  it.each([
    [{ name: ' \u3000 ' }, '请填写账户名称'],
    [{ endpoint: '' }, '请填写服务器地址'],
    [{ endpoint: 'mf.example.com' }, '服务器地址应是完整的网址，例如 https://rss.example.com/'],
    [{ endpoint: 'https://u:p@mf.example.com/' }, '用户名和密码请填在各自的栏里，不要写进地址'],
    [{ endpoint: 'https://u@mf.example.com/' }, '用户名和密码请填在各自的栏里，不要写进地址'],
    [{ endpoint: 'ftp://mf.example.com/' }, '服务器地址应以 http:// 或 https:// 开头'],
    [{ credential: '' }, '请填写 API 密钥（或密码）'],
    [{ kind: 'fever' as const, username: ' ' }, '请填写用户名'],
    [{ kind: 'ttrss' as const, username: 'me', credential: '' }, '请填写密码'],
    [{ kind: 'fresh_rss' as const, username: 'me', credential: '' }, '请填写 API 密码'],
  ])('refuses %j', (change, error) => {
    expect(connectArgs({ ...form, ...change }, null)).toEqual({ error });
  });

  it('edits keep service, server and user, and an empty credential keeps the stored one', () => {
    const edited = { ...formOf(stored), name: '新名字', endpoint: 'https://elsewhere.example/', username: 'other', kind: 'fever' as const };
    expect(formOf(stored).credential).toBe('');
    expect(connectArgs(edited, stored)).toEqual({
      id: 7,
      input: { kind: 'ttrss', name: '新名字', endpoint: 'https://tt.example.com', username: 'me', credential: '' },
    });
    expect(connectArgs({ ...edited, credential: 'new' }, stored)).toMatchObject({ input: { credential: 'new' } });
  });
});

const feed = (id: number, account_id: number | null, folder_id: number | null, unread = 1) =>
  ({ id, account_id, folder_id, unread_count: unread, title: `f${id}` }) as FeedWithCounts;
const folder = (id: number, account_id: number | null) => ({ id, account_id, name: `d${id}`, kind: 'feed' }) as FolderWithCount;

describe('grouping the tree by account', () => {
  it('keeps local records apart and puts each account\'s folders and feeds under it', () => {
    const g = groupByAccount(
      [feed(1, null, null), feed(2, null, 10), feed(3, 5, 20, 2), feed(4, 5, null, 3), feed(5, 6, 21), feed(6, 9, null)],
      [folder(10, null), folder(20, 5), folder(21, 6)],
      [{ ...stored, id: 6, name: 'B' }, { ...stored, id: 5, name: 'A' }],
    );
    expect(g.feeds.map((f) => f.id)).toEqual([1, 2]);
    expect(g.folders.map((f) => f.id)).toEqual([10]);
    expect(g.accounts.map((a) => [a.id, a.name])).toEqual([[6, 'B'], [5, 'A'], [9, '账户 9']]);
    const a = g.accounts[1];
    expect(a.folders.map((d) => [d.folder.id, d.feeds.map((f) => f.id)])).toEqual([[20, [3]]]);
    expect(a.feeds.map((f) => f.id)).toEqual([4]);
    expect(a.unread).toBe(5);
    // An account without feeds yet is still listed, empty.
    expect(groupByAccount([], [], [stored]).accounts).toMatchObject([{ id: 7, folders: [], feeds: [] }]);
  });

  it('a feed pointing at another account\'s folder stays with its own account', () => {
    const g = groupByAccount([feed(1, 5, 21)], [folder(21, 6)], []);
    expect(g.accounts.find((a) => a.id === 5)?.feeds.map((f) => f.id)).toEqual([1]);
    expect(g.accounts.find((a) => a.id === 6)?.folders[0].feeds).toEqual([]);
  });
});
