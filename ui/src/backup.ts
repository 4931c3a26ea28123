// The backup commands and the interface's side of a restore: which local
// storage keys are its own, the text handed to an export, and the hand-back
// at start (pending_localstorage, then confirm_localstorage_restore and one
// reload).
import { invoke, invokeUpload, type Progress } from './ipc';

export type BackupManifest = {
  format: string;
  version: number;
  app_version: string;
  created_at: number;
  includes: { ebooks: boolean; localStorage: boolean };
};

// The interface's own preferences; other keys in the origin are not ours to touch.
const OWN_PREFIX = 'tl-';
// Survives the reload after a hand-back so the settings can say it happened.
export const HANDED_BACK_FLAG = 'tessaloom-localstorage-restored';

export const exportBackup = (path: string, includeEbooks: boolean, localstorageJson: string) =>
  invoke<BackupManifest>('export_backup', { path, includeEbooks, localstorageJson });
export const prepareBackupExport = (includeEbooks: boolean, localstorageJson: string) =>
  invoke<string>('prepare_backup_export', { includeEbooks, localstorageJson });
// The prepared export's download address on the web host (it works once).
export const takeBackupExport = () => invoke<string>('take_backup_export');
export const importBackup = (path: string) => invoke<BackupManifest>('import_backup', { path });
export const importBackupUpload = (file: File, progress?: Progress) =>
  invokeUpload<BackupManifest>('import_backup_upload', {}, file, progress);
export const cancelBackupRestore = () => invoke<null>('cancel_backup_restore');
export const backupStatus = () => invoke<{ pending: boolean }>('backup_status');
export const backupRestoreReport = () => invoke<string | null>('backup_restore_report');
export const restartApp = () => invoke<null>('restart_app');

export type BackupLeftover = {
  name: string;
  kind: 'restore' | 'rejected' | 'snapshot' | 'pending' | 'previous';
  bytes: number;
};
// `items` go with one click; `previous`, the library the last restore
// replaced and the only way back from it, only after a question.
export type BackupLeftovers = { items: BackupLeftover[]; bytes: number; previous: BackupLeftover | null };
export const backupLeftovers = () => invoke<BackupLeftovers>('backup_leftovers');
export const removeBackupLeftovers = () => invoke<BackupLeftovers>('remove_backup_leftovers');
export const removeBackupPrevious = () => invoke<BackupLeftovers>('remove_backup_previous');
export const confirmHandBack = () => invoke<null>('confirm_localstorage_restore');

// Set when the restored preferences are in place but the backend did not
// take the confirmation: the settings offer to try it again.
export const UNCONFIRMED_FLAG = 'tessaloom-localstorage-unconfirmed';

const LEFTOVER_KINDS: Record<BackupLeftover['kind'], string> = {
  restore: '未完成的导入',
  rejected: '未能应用的恢复',
  snapshot: '未完成的导出',
  pending: '已用过的恢复暂存',
  previous: '恢复前的旧数据',
};

export function leftoverLabel(item: BackupLeftover): string {
  return `${LEFTOVER_KINDS[item.kind] ?? item.kind}（${formatBytes(item.bytes)}）`;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

export interface KeyValueStore {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function ownKeys(store: KeyValueStore): string[] {
  const keys: string[] = [];
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (key !== null && key.startsWith(OWN_PREFIX)) keys.push(key);
  }
  return keys;
}

// The text an export carries: the own keys as one JSON object of strings.
export function localStorageJson(store: KeyValueStore): string {
  const out: Record<string, string> = {};
  for (const key of ownKeys(store)) out[key] = store.getItem(key) ?? '';
  return JSON.stringify(out);
}

// The values a hand-back brings, or null when the text is not an object of strings.
export function parseHandBack(text: string): Record<string, string> | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.some(([, v]) => typeof v !== 'string')) return null;
  return Object.fromEntries(entries) as Record<string, string>;
}

// Replaces the own keys with the restored ones.
export function applyHandBack(store: KeyValueStore, values: Record<string, string>): void {
  for (const key of ownKeys(store)) store.removeItem(key);
  for (const [key, value] of Object.entries(values)) {
    if (key.startsWith(OWN_PREFIX)) store.setItem(key, value);
  }
}

export type HandBackHost = {
  pending(): Promise<string | null>;
  confirm(): Promise<unknown>;
  store: KeyValueStore;
  reload(): void;
  warn(text: string): void;
  // The preferences are applied but the confirmation failed.
  unconfirmed(text: string): void;
};

// Runs before the first render. True when the page is reloading.
export async function restoreHandBack(host: HandBackHost): Promise<boolean> {
  let text: string | null;
  try {
    text = await host.pending();
  } catch (reason) {
    host.warn(String(reason));
    return false;
  }
  if (text === null) return false;
  const values = parseHandBack(text);
  if (values === null) {
    // Offered again at the next start: only a confirmation removes it.
    host.warn('Invalid interface preferences');
    return false;
  }
  applyHandBack(host.store, values);
  try {
    await host.confirm();
  } catch (reason) {
    // The page must come up all the same; the values are in place already,
    // and the settings offer the confirmation again.
    host.warn(String(reason));
    host.unconfirmed(String(reason));
    return false;
  }
  host.reload();
  return true;
}

export function pageHandBackHost(): HandBackHost {
  return {
    pending: () => invoke<string | null>('pending_localstorage'),
    confirm: () => invoke<null>('confirm_localstorage_restore'),
    store: localStorage,
    reload: () => {
      sessionStorage.setItem(HANDED_BACK_FLAG, '1');
      location.reload();
    },
    warn: (text) => console.warn(text),
    unconfirmed: (text) => sessionStorage.setItem(UNCONFIRMED_FLAG, text),
  };
}
