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
  await host.confirm();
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
  };
}
