// The interface-update and program-release commands, with their reply shapes.
import { invoke } from '../ipc';

export type UiUpdateStatus = {
  enabled: boolean;
  shellVersion: string;
  bundledVersion: string;
  activeVersion: string;
  pendingVersion: string | null;
  rollbackReason: string | null;
  runningRevision: number;
  restartRequired: boolean;
  canRollback: boolean;
};

export type Release = {
  version: string;
  revision: number;
  minShell: string;
  maxShell: string;
  apiVersion: number;
  notes: string;
  url: string;
  size: number;
  sha256: string;
};

export type SignedFeed = { payload: string; signature: string };

export type UiUpdateCheck = {
  status: 'disabled' | 'unpublished' | 'available' | 'current';
  release: Release | null;
  feed: SignedFeed | null;
};

export type ReleaseDownload = { platform: string; file: string; size: number; sha256: string; url: string };

export type AppUpdateCheck = {
  status: 'ahead' | 'current' | 'available' | 'unpublished';
  currentVersion: string;
  release: { version: string; publishedAt: string; announcementUrl: string; downloads: ReleaseDownload[] };
};

export const uiUpdateStatus = () => invoke<UiUpdateStatus>('ui_update_status');
export const confirmUiUpdateBoot = (revision: number) => invoke<null>('confirm_ui_update_boot', { revision });
export const checkUiUpdate = () => invoke<UiUpdateCheck>('check_ui_update');
export const downloadUiUpdate = (feed: SignedFeed) => invoke<UiUpdateStatus>('download_ui_update', { feed });
export const importUiUpdate = (dataBase64: string) => invoke<UiUpdateStatus>('import_ui_update', { dataBase64 });
export const rollbackUiUpdate = () => invoke<UiUpdateStatus>('rollback_ui_update');
export const setUiUpdatesEnabled = (enabled: boolean) =>
  invoke<UiUpdateStatus>('set_ui_updates_enabled', { enabled });
export const checkForUpdates = () => invoke<AppUpdateCheck>('check_for_updates');

// Every start: the interface that got this far confirms the revision it is,
// which ends a trial before the start-up watchdog undoes it.
export async function confirmBoot(): Promise<void> {
  try {
    const status = await uiUpdateStatus();
    await confirmUiUpdateBoot(status.runningRevision);
  } catch (reason) {
    console.warn('confirm_ui_update_boot failed', reason);
  }
}

export function fileToBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}
