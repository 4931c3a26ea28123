// Dialogs of the reader. A failing action keeps the dialog open
// with what was typed and shows the backend's text under it.
import { useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { errorText, type EbookImportResult, type FolderWithCount } from '../api';
import type { Progress } from '../ipc';
import type { AccountView } from '../accounts/api';
import { canSubscribe } from '../accounts/logic';
import { useModal } from '../modal';
import { KEY_SHEET } from './keys';

export function Dialog({ label, onClose, children, onSubmit }: {
  label: string; onClose(): void; children: ComponentChildren; onSubmit?(): void;
}) {
  const modal = useModal<HTMLFormElement>(onClose);
  return (
    <div class="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <form
        {...modal}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit?.();
        }}
      >
        <h2>{label}</h2>
        {children}
      </form>
    </div>
  );
}

// Runs `act`; on failure shows its text and keeps the dialog as it is.
export function useAction<A extends unknown[]>(act: (...args: A) => Promise<void>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (...args: A) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await act(...args);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

// The address the backend subscribes to for a text without a scheme (it puts
// "https://" in front), or null when the text names its own scheme. Only a
// scheme at the start counts: "example.com/?u=https://x" names none.
export function assumedAddress(text: string): string | null {
  const t = text.trim();
  if (t === '' || /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(t) || /^feed:/.test(t)) return null;
  return `https://${t}`;
}

export function SubscribeDialog({ folders, accounts = [], onSubscribe, onClose }: {
  folders: FolderWithCount[];
  accounts?: AccountView[];
  // `accountId` set: subscribed on that account's server instead of here.
  onSubscribe(url: string, folderId: number | null, accountId: number | null): Promise<void>;
  onClose(): void;
}) {
  const [url, setUrl] = useState('');
  const [folder, setFolder] = useState('');
  const [target, setTarget] = useState('');
  // An account's server reads the address by its own rules.
  const assumed = target ? null : assumedAddress(url);
  // The https address put in front of a bare one, as it was when the try failed.
  const [tried, setTried] = useState<{ text: string; address: string } | null>(null);
  const { busy, error, run } = useAction((text: string) => {
    const bare = target ? null : assumedAddress(text);
    setTried(bare ? { text: text.trim(), address: bare } : null);
    return onSubscribe(text.trim(), !target && folder ? Number(folder) : null, target ? Number(target) : null);
  });
  // The http address in the box and subscribed at once: one step after the https failure.
  const subscribeHttp = (text: string) => {
    const http = `http://${text}`;
    setUrl(http);
    void run(http);
  };
  return (
    <Dialog label="添加订阅" onClose={onClose} onSubmit={() => url.trim() && void run(url)}>
      <label class="field">
        <span>订阅源或网站地址</span>
        {/* Text, not url: the backend takes addresses without a scheme, which
            the browser's own check would refuse in its own words. */}
        <input
          type="text"
          inputMode="url"
          name="url"
          value={url}
          spellcheck={false}
          autoComplete="off"
          placeholder="https://example.com/feed.xml"
          aria-describedby={assumed ? 'subscribe-scheme' : undefined}
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
        />
      </label>
      {assumed ? <p id="subscribe-scheme" class="dialog-hint">地址没有写协议，将按 {assumed} 订阅</p> : null}
      {accounts.length > 0 ? (
        <label class="field">
          <span>订阅到</span>
          <select value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
            <option value="">本机</option>
            {accounts.map((a) => (
              <option value={String(a.id)} disabled={!canSubscribe(a)}>
                {canSubscribe(a) ? `账户：${a.name}` : `账户：${a.name}（请在服务器网页上订阅）`}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {target ? null : <label class="field">
        <span>文件夹</span>
        <select value={folder} onChange={(e) => setFolder((e.target as HTMLSelectElement).value)}>
          <option value="">（不放入文件夹）</option>
          {folders.filter((f) => f.kind === 'feed' && f.account_id === null).map((f) => (
            <option value={String(f.id)}>{f.name}</option>
          ))}
        </select>
      </label>}
      {error ? (
        <div role="alert">
          {tried ? (
            <>
              <p class="dialog-hint subscribe-https-failed">
                {`按 ${tried.address} 订阅失败。若该网站只提供 http，可改用 http 订阅。`}
                <button type="button" class="link-button" disabled={busy} onClick={() => subscribeHttp(tried.text)}>改用 http://{tried.text}</button>
              </p>
              {/* The hint leads; the backend's words stay at hand, small. */}
              <details class="subscribe-error-details">
                <summary><small>详细信息</small></summary>
                <small>{error}</small>
              </details>
            </>
          ) : <p class="error-text">{error}</p>}
        </div>
      ) : null}
      <div class="dialog-buttons">
        <button type="button" onClick={onClose}>取消</button>
        <button type="submit" class="primary" disabled={busy || !url.trim()}>{busy ? '正在订阅…' : '订阅'}</button>
      </div>
    </Dialog>
  );
}

export function NameDialog({ label, initial, onSave, onClose }: {
  label: string; initial: string; onSave(name: string): Promise<void>; onClose(): void;
}) {
  const [name, setName] = useState(initial);
  const { busy, error, run } = useAction(() => onSave(name));
  return (
    <Dialog label={label} onClose={onClose} onSubmit={() => void run()}>
      <label class="field">
        <span>名称</span>
        <input type="text" name="name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      {error ? <p class="error-text" role="alert">{error}</p> : null}
      <div class="dialog-buttons">
        <button type="button" onClick={onClose}>取消</button>
        <button type="submit" class="primary" disabled={busy}>保存</button>
      </div>
    </Dialog>
  );
}

export function ConfirmDialog({ label, text, action, onConfirm, onClose }: {
  label: string; text: string; action: string; onConfirm(): Promise<void>; onClose(): void;
}) {
  const { busy, error, run } = useAction(onConfirm);
  return (
    <Dialog label={label} onClose={onClose} onSubmit={() => void run()}>
      <p>{text}</p>
      {error ? <p class="error-text" role="alert">{error}</p> : null}
      <div class="dialog-buttons">
        <button type="button" onClick={onClose}>取消</button>
        <button type="submit" class="danger" disabled={busy}>{action}</button>
      </div>
    </Dialog>
  );
}

export function KeySheet({ onClose }: { onClose(): void }) {
  return (
    <Dialog label="快捷键" onClose={onClose}>
      <table class="keys">
        <tbody>
          {KEY_SHEET.map(([k, what]) => (
            <tr>
              <td><kbd>{k}</kbd></td>
              <td>{what}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="dialog-buttons">
        <button type="button" class="primary" onClick={onClose}>关闭</button>
      </div>
    </Dialog>
  );
}

// What an import answered, as the person reads it.
export function importSummary(r: EbookImportResult): string {
  return r.already ? `《${r.title}》已导入过，未重复导入` : `已导入《${r.title}》，共 ${r.chapters} 章`;
}

export const BOOK_TYPES = ['epub', 'mobi', 'azw', 'azw3', 'prc', 'txt', 'text', 'pdf'];

// Imports one book: the desktop shell's dialog hands a path to read, a
// browser page uploads what its file input picked, showing how far it got.
export function ImportBookDialog({ desktop, folders, importFile, importUpload, pickPath, onImported, onClose }: {
  desktop: boolean;
  folders: FolderWithCount[];
  importFile(path: string, folderId: number | null): Promise<EbookImportResult>;
  importUpload(file: File, folderId: number | null, progress: Progress): Promise<EbookImportResult>;
  pickPath(): Promise<string | null>;
  onImported(result: EbookImportResult): void;
  onClose(): void;
}) {
  const input = useRef<HTMLInputElement>(null);
  const [folder, setFolder] = useState('');
  const [state, setState] = useState<
    | { kind: 'idle' }
    | { kind: 'busy'; name: string; sent?: number; total?: number }
    | { kind: 'done'; text: string }
    | { kind: 'failed'; text: string }
  >({ kind: 'idle' });
  const folderId = folder ? Number(folder) : null;
  const busy = state.kind === 'busy';

  const run = async (name: string, work: () => Promise<EbookImportResult>) => {
    setState({ kind: 'busy', name });
    try {
      const result = await work();
      setState({ kind: 'done', text: importSummary(result) });
      onImported(result);
    } catch (e) {
      setState({ kind: 'failed', text: errorText(e) });
    }
  };
  const choose = async () => {
    if (busy) return;
    if (!desktop) return input.current?.click();
    try {
      const path = await pickPath();
      if (path) await run(path.split(/[\\/]/).pop() || path, () => importFile(path, folderId));
    } catch (e) {
      setState({ kind: 'failed', text: errorText(e) });
    }
  };
  const onFile = (e: Event) => {
    const el = e.currentTarget as HTMLInputElement;
    const file = el.files?.[0];
    el.value = '';
    if (file) {
      void run(file.name, () => importUpload(file, folderId, (sent, total) =>
        setState((s) => (s.kind === 'busy' ? { kind: 'busy', name: s.name, sent, total } : s))));
    }
  };
  const shelves = folders.filter((f) => f.kind === 'book' && f.account_id === null);
  return (
    <Dialog label="导入电子书" onClose={onClose}>
      <p class="dialog-hint">支持 EPUB、MOBI、TXT 和 PDF 文件，最大 300 MB。</p>
      {shelves.length > 0 ? (
        <label class="field">
          <span>书架文件夹</span>
          <select value={folder} disabled={busy} onChange={(e) => setFolder((e.target as HTMLSelectElement).value)}>
            <option value="">（不放入文件夹）</option>
            {shelves.map((f) => <option value={String(f.id)}>{f.name}</option>)}
          </select>
        </label>
      ) : null}
      {state.kind === 'busy' ? (
        <div class="refresh-progress" role="status" aria-label="导入进度">
          {state.total && state.sent !== undefined && state.sent < state.total ? (
            <>
              <span>正在上传 {state.name}… {Math.floor((state.sent * 100) / state.total)}%</span>
              <progress value={state.sent} max={state.total} />
            </>
          ) : (
            <>
              <span>正在导入 {state.name}…</span>
              <progress />
            </>
          )}
        </div>
      ) : state.kind === 'done' ? (
        <p role="status">{state.text}</p>
      ) : state.kind === 'failed' ? (
        <p class="error-text" role="alert">{state.text}</p>
      ) : null}
      <div class="dialog-buttons">
        <button type="button" onClick={onClose}>关闭</button>
        <button type="button" class="primary" disabled={busy} onClick={() => void choose()}>选择文件…</button>
      </div>
      <input
        ref={input}
        type="file"
        hidden
        accept={BOOK_TYPES.map((t) => `.${t}`).join(',')}
        aria-label="电子书文件"
        onChange={onFile}
      />
    </Dialog>
  );
}
