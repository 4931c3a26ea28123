// The remote accounts in the settings screen: the list with the last sync,
// its error and "sync now", the add and edit form, and removal after a
// confirmation. The list follows "accounts-changed".
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../api';
import { fullDate } from '../reader/format';
import { Notice, type NoticeState } from '../settings/Notice';
import { connectAccount, removeAccount, syncAccount, type AccountView } from './api';
import {
  connectArgs, emptyForm, formOf, isPlainHttp, KINDS, kindInfo, kindLabel, PLAIN_HTTP_WARNING, syncText,
  type AccountForm,
} from './logic';
import { useAccounts } from './useAccounts';
import './accounts.css';

function HttpWarning({ endpoint, id }: { endpoint: string; id?: string }) {
  if (!isPlainHttp(endpoint)) return null;
  return <p class="accounts-warning" id={id} role="note">⚠ {PLAIN_HTTP_WARNING}</p>;
}

function AccountEditor({ editing, onDone }: { editing: AccountView | null; onDone(saved?: AccountView): void }) {
  const [form, setForm] = useState<AccountForm>(() => (editing ? formOf(editing) : emptyForm()));
  const [notice, setNotice] = useState<NoticeState>(null);
  // The library's words under a login failure's reason, kept small.
  const [details, setDetails] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const info = kindInfo(form.kind) ?? KINDS[0];
  const set = (change: Partial<AccountForm>) => setForm((f) => ({ ...f, ...change }));
  const field = (key: 'name' | 'endpoint' | 'username' | 'credential') =>
    (e: Event) => set({ [key]: (e.currentTarget as HTMLInputElement).value });

  async function submit() {
    const args = connectArgs(form, editing);
    if ('error' in args) {
      setNotice({ kind: 'error', text: args.error });
      return;
    }
    setBusy(true);
    setDetails(null);
    setNotice({ kind: 'busy', text: '正在登录…' });
    try {
      onDone(await connectAccount(args.input, args.id));
    } catch (reason) {
      // What was typed stays for correcting, the credential included. A
      // reason with what to do comes first; a second line holds the details.
      const [lead, ...rest] = errorText(reason).split('\n');
      setNotice({ kind: 'error', text: lead });
      setDetails(rest.length > 0 ? rest.join('\n').replace(/^详细信息：/, '') : null);
    } finally {
      setBusy(false);
    }
  }

  const label = editing ? `编辑账户“${editing.name}”` : '添加账户';
  return (
    <form class="accounts-form" aria-label={label}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}>
      <h3>{label}</h3>
      <div class="settings-row">
        <label class="settings-field">
          <span>服务类型</span>
          <select value={form.kind} disabled={editing !== null}
            onChange={(e) => set({ kind: e.currentTarget.value as AccountForm['kind'] })}>
            {KINDS.map((k) => <option key={k.kind} value={k.kind}>{k.label}</option>)}
          </select>
        </label>
        <label class="settings-field settings-grow">
          <span>账户名称</span>
          <input type="text" value={form.name} onInput={field('name')} />
        </label>
      </div>
      <div class="settings-row">
        <label class="settings-field settings-grow">
          <span>服务器地址</span>
          <input type="url" value={form.endpoint} readOnly={editing !== null} spellcheck={false}
            placeholder={info.endpointHint} aria-describedby="accounts-endpoint-warning" onInput={field('endpoint')} />
        </label>
      </div>
      <HttpWarning endpoint={form.endpoint} id="accounts-endpoint-warning" />
      <div class="settings-row">
        <label class="settings-field settings-grow">
          <span>{info.needsUser ? '用户名' : '用户名（只用 API 密钥时留空）'}</span>
          <input type="text" value={form.username} readOnly={editing !== null} autocomplete="off"
            spellcheck={false} onInput={field('username')} />
        </label>
        <label class="settings-field settings-grow">
          <span>{info.credentialLabel}</span>
          <input type="password" value={form.credential} autocomplete="new-password"
            placeholder={editing ? '留空则保留已保存的' : ''} onInput={field('credential')} />
        </label>
      </div>
      {editing ? <p class="settings-hint">服务类型、服务器地址和用户名不能修改；要换用其他服务器，请添加新账户。</p> : null}
      <div class="settings-row">
        <button type="submit" disabled={busy}>{editing ? '保存' : '登录并添加'}</button>
        <button type="button" onClick={() => onDone()}>取消</button>
      </div>
      <Notice state={notice}>
        {notice?.kind === 'error' && details ? (
          <details class="accounts-error-details">
            <summary><small>详细信息</small></summary>
            <small>{details}</small>
          </details>
        ) : null}
      </Notice>
    </form>
  );
}

function AccountRow({ account, syncFirst, onEdit }: { account: AccountView; syncFirst: boolean; onEdit(): void }) {
  const [notice, setNotice] = useState<NoticeState>(null);
  const [confirming, setConfirming] = useState(false);
  const [syncing, setSyncing] = useState(false);

  async function sync() {
    setSyncing(true);
    setNotice({ kind: 'busy', text: '正在同步…' });
    try {
      const report = await syncAccount(account.id);
      setNotice({ kind: 'ok', text: report.notice ? `${syncText(report)}。${report.notice}` : syncText(report) });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setSyncing(false);
    }
  }

  // Connecting runs no sync: a new account fetches its feeds at once.
  useEffect(() => {
    if (syncFirst) void sync();
  }, []);

  async function remove() {
    try {
      await removeAccount(account.id);
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  return (
    <li class="accounts-item" aria-label={account.name}>
      <div class="accounts-head">
        <strong>{account.name}</strong>
        <span class="accounts-kind">{kindLabel(account.kind)}</span>
      </div>
      <dl class="settings-facts">
        <dt>服务器</dt>
        <dd class="settings-mono">{account.endpoint}</dd>
        {account.username ? <><dt>用户名</dt><dd>{account.username}</dd></> : null}
        <dt>上次同步</dt>
        <dd>{account.last_synced_at !== null ? fullDate(account.last_synced_at) : '从未同步'}</dd>
      </dl>
      <HttpWarning endpoint={account.endpoint} />
      {account.last_error ? <p class="accounts-error" role="alert">{account.last_error}</p> : null}
      <div class="settings-row">
        <button type="button" disabled={syncing} onClick={() => void sync()}>立即同步</button>
        <button type="button" onClick={onEdit}>编辑</button>
        {confirming ? (
          <span class="accounts-confirm" role="group" aria-label="确认删除">
            <span>删除账户及其在本机的订阅源和文章？服务器上的订阅不受影响。</span>
            <button type="button" class="settings-danger" onClick={() => void remove()}>确认删除</button>
            <button type="button" onClick={() => setConfirming(false)}>取消</button>
          </span>
        ) : (
          <button type="button" class="settings-danger" onClick={() => setConfirming(true)}>删除</button>
        )}
      </div>
      <Notice state={notice} />
    </li>
  );
}

export function AccountsSection() {
  const accounts = useAccounts();
  // null: no form; 'new': adding; an id: editing that account.
  const [editor, setEditor] = useState<'new' | number | null>(null);
  const editing = typeof editor === 'number' ? accounts.find((a) => a.id === editor) ?? null : null;
  const [added, setAdded] = useState<number | null>(null);

  return (
    <section class="settings-section" aria-labelledby="settings-accounts">
      <h2 id="settings-accounts">RSS 服务账户</h2>
      <p class="settings-hint">同步 FreshRSS、Miniflux、Tiny Tiny RSS 等服务上的订阅和已读、星标状态。</p>
      {accounts.length > 0 ? (
        <ul class="accounts-list" aria-label="账户">
          {accounts.map((a) => <AccountRow key={a.id} account={a} syncFirst={a.id === added} onEdit={() => setEditor(a.id)} />)}
        </ul>
      ) : <p class="settings-hint">还没有账户。</p>}
      {editor === 'new' || editing ? (
        <AccountEditor key={editing?.id ?? 'new'} editing={editing} onDone={(saved) => {
          if (saved && !editing) setAdded(saved.id);
          setEditor(null);
        }} />
      ) : (
        <div class="settings-row">
          <button type="button" onClick={() => setEditor('new')}>添加账户</button>
        </div>
      )}
    </section>
  );
}
