// The account screens' rules without the screens: the form and what it
// sends, the warning for plain http, and the sidebar's grouping by account.
import type { FeedWithCounts, FolderWithCount } from '../api';
import type { AccountInput, AccountKind, AccountView, SyncReport } from './api';

export interface KindInfo {
  kind: AccountKind;
  label: string;
  // Miniflux takes an API key alone; the other services log in with a user.
  needsUser: boolean;
  credentialLabel: string;
  endpointHint: string;
}

export const KINDS: KindInfo[] = [
  { kind: 'fresh_rss', label: 'FreshRSS', needsUser: true, credentialLabel: 'API 密码',
    endpointHint: 'https://rss.example.com/api/greader.php' },
  { kind: 'google_reader', label: 'Google Reader API', needsUser: true, credentialLabel: 'API 密码',
    endpointHint: 'https://reader.example.com/' },
  { kind: 'miniflux', label: 'Miniflux', needsUser: false, credentialLabel: 'API 密钥（或密码）',
    endpointHint: 'https://miniflux.example.com/' },
  { kind: 'ttrss', label: 'Tiny Tiny RSS', needsUser: true, credentialLabel: '密码',
    endpointHint: 'https://tt-rss.example.com/' },
  { kind: 'fever', label: 'Fever', needsUser: true, credentialLabel: '密码',
    endpointHint: 'https://rss.example.com/fever/' },
];

export const kindInfo = (kind: string): KindInfo | undefined => KINDS.find((k) => k.kind === kind);
export const kindLabel = (kind: string) => kindInfo(kind)?.label ?? kind;

// Every http endpoint, loopback included: the password or key still travels
// in clear over whatever lies between.
export function isPlainHttp(endpoint: string): boolean {
  try {
    return new URL(endpoint.trim()).protocol === 'http:';
  } catch {
    return /^\s*http:/i.test(endpoint);
  }
}

export const PLAIN_HTTP_WARNING = '这是未加密的 http 地址：密码或 API 密钥会以明文在网络上传输。';

export interface AccountForm {
  kind: AccountKind;
  name: string;
  endpoint: string;
  username: string;
  credential: string;
}

export const emptyForm = (): AccountForm => ({ kind: 'fresh_rss', name: '', endpoint: '', username: '', credential: '' });

// The form of a stored account: the credential is never shown back, an empty
// field keeps the stored one.
export const formOf = (a: AccountView): AccountForm => ({
  kind: (kindInfo(a.kind)?.kind ?? a.kind) as AccountKind,
  name: a.name,
  endpoint: a.endpoint,
  username: a.username,
  credential: '',
});

// What connect_account gets, or why the form cannot be sent yet. On an edit
// the service, server and user stay the stored ones.
export function connectArgs(form: AccountForm, editing: AccountView | null):
  { input: AccountInput; id: number | null } | { error: string } {
  const kind = editing ? (editing.kind as AccountKind) : form.kind;
  const info = kindInfo(kind);
  if (!info) return { error: '请选择服务类型' };
  const name = form.name.trim();
  if (!name) return { error: '请填写账户名称' };
  const endpoint = editing ? editing.endpoint : form.endpoint.trim();
  const username = editing ? editing.username : form.username;
  if (!editing) {
    if (!endpoint) return { error: '请填写服务器地址' };
    let url: URL;
    try {
      url = new URL(endpoint);
    } catch {
      return { error: '服务器地址应是完整的网址，例如 https://rss.example.com/' };
    }
    if (url.username || url.password) return { error: '用户名和密码请填在各自的栏里，不要写进地址' };
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return { error: '服务器地址应以 http:// 或 https:// 开头' };
    if (info.needsUser && !username.trim()) return { error: '请填写用户名' };
    if (!form.credential) {
      const label = info.credentialLabel;
      return { error: `请填写${/^[A-Za-z]/.test(label) ? ' ' : ''}${label}` };
    }
  }
  return { input: { kind, name, endpoint, username, credential: form.credential }, id: editing ? editing.id : null };
}

export function syncText(report: SyncReport): string {
  const parts = [`同步完成：${report.feeds} 个订阅源，${report.articles} 篇文章`];
  if (report.uploaded > 0) parts.push(`上传 ${report.uploaded} 项更改`);
  const text = parts.join('，');
  return report.paging ? `${text}（${report.paging}）` : text;
}

// Fever has no subscription calls; the others can subscribe from here.
export const canSubscribe = (a: AccountView) => a.kind !== 'fever';

export interface AccountFolder {
  folder: FolderWithCount;
  feeds: FeedWithCounts[];
}
export interface AccountGroup {
  id: number;
  name: string;
  account: AccountView | null;
  folders: AccountFolder[];
  // The account's feeds outside its folders.
  feeds: FeedWithCounts[];
  unread: number;
}
export interface Grouped {
  feeds: FeedWithCounts[];
  folders: FolderWithCount[];
  accounts: AccountGroup[];
}

// Splits the tree's records into the local ones and one group per account,
// in the account list's order. Feeds and folders of an account missing from
// the list (not loaded yet, or just removed) still get a group of their own,
// so nothing vanishes from the tree.
export function groupByAccount(feeds: FeedWithCounts[], folders: FolderWithCount[], accounts: AccountView[]): Grouped {
  const groups = new Map<number, AccountGroup>();
  const group = (id: number) => {
    let g = groups.get(id);
    if (!g) {
      const account = accounts.find((a) => a.id === id) ?? null;
      g = { id, name: account?.name ?? `账户 ${id}`, account, folders: [], feeds: [], unread: 0 };
      groups.set(id, g);
    }
    return g;
  };
  for (const a of accounts) group(a.id);
  const local: Grouped = { feeds: [], folders: [], accounts: [] };
  const byFolder = new Map<number, AccountFolder>();
  for (const d of folders) {
    if (d.account_id === null) local.folders.push(d);
    else {
      const entry = { folder: d, feeds: [] };
      byFolder.set(d.id, entry);
      group(d.account_id).folders.push(entry);
    }
  }
  for (const f of feeds) {
    if (f.account_id === null) {
      local.feeds.push(f);
      continue;
    }
    const g = group(f.account_id);
    g.unread += f.unread_count;
    const inFolder = f.folder_id !== null ? byFolder.get(f.folder_id) : undefined;
    if (inFolder && inFolder.folder.account_id === f.account_id) inFolder.feeds.push(f);
    else g.feeds.push(f);
  }
  local.accounts = [...groups.values()];
  return local;
}
