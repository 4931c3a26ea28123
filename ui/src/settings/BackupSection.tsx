import { useEffect, useRef, useState } from 'preact/hooks';
import {
  HANDED_BACK_FLAG, UNCONFIRMED_FLAG, backupLeftovers, backupRestoreReport, backupStatus,
  cancelBackupRestore, confirmHandBack, exportBackup, formatBytes, importBackup, importBackupUpload,
  leftoverLabel, localStorageJson, prepareBackupExport, removeBackupLeftovers, removeBackupPrevious,
  restartApp, takeBackupExport, type BackupLeftovers,
} from '../backup';
import { waitForRestartedBackend } from '../ipc';
import { downloadFrom } from '../reader/marksExport';
import { ConfirmDialog } from '../reader/Dialogs';
import { api } from '../api';
import { errorText, isDesktop, saveDialog } from './api';
import { Notice, type NoticeState } from './Notice';

const FILTERS = [{ name: 'Tessaloom 备份', extensions: ['tlbackup'] }];
const DEFAULT_NAME = 'tessaloom-backup.tlbackup';
// How long a restarting program may take (a restore runs before it answers).
const RESTART_DEADLINE_MS = 120_000;

// The whole library in one file, and a restore that replaces it at the next start.
export function BackupSection() {
  const [includeEbooks, setIncludeEbooks] = useState(true);
  const [desktop, setDesktop] = useState(true);
  const [pending, setPending] = useState(false);
  const [importPath, setImportPath] = useState('');
  const [busy, setBusy] = useState(false);
  const [upload, setUpload] = useState<{ sent: number; total: number } | null>(null);
  const [restarting, setRestarting] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [report, setReport] = useState<string | null>(null);
  const [handedBack] = useState(() => sessionStorage.getItem(HANDED_BACK_FLAG) === '1');
  const [unconfirmed, setUnconfirmed] = useState(() => sessionStorage.getItem(UNCONFIRMED_FLAG));
  const [leftovers, setLeftovers] = useState<BackupLeftovers | null>(null);
  const [askingPrevious, setAskingPrevious] = useState(false);

  useEffect(() => {
    void isDesktop().then(setDesktop);
    void backupStatus().then((s) => setPending(s.pending)).catch(() => {});
    void backupRestoreReport().then(setReport).catch(() => {});
    void backupLeftovers().then(setLeftovers).catch(() => {});
  }, []);

  async function guarded(work: () => Promise<void>) {
    setBusy(true);
    try {
      await work();
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  const runExport = () => guarded(async () => {
    const storage = localStorageJson(localStorage);
    if (desktop) {
      const path = await saveDialog('导出备份', DEFAULT_NAME, FILTERS);
      if (path === null) return;
      setNotice({ kind: 'busy', text: '正在导出备份…' });
      await exportBackup(path, includeEbooks, storage);
      setNotice({ kind: 'ok', text: `备份已保存到 ${path}` });
    } else {
      setNotice({ kind: 'busy', text: '正在导出备份…' });
      await prepareBackupExport(includeEbooks, storage);
      downloadFrom(await takeBackupExport(), DEFAULT_NAME);
      setNotice({ kind: 'ok', text: `已下载 ${DEFAULT_NAME}` });
    }
  });

  const runImport = () => guarded(async () => {
    const path = desktop ? await api.openFileDialog('选择备份文件', FILTERS) : importPath.trim();
    if (!path) return;
    setNotice({ kind: 'busy', text: '正在校验备份…' });
    await importBackup(path);
    setPending(true);
    setNotice(null);
  });

  // The browser's pick goes up as bytes; the backend checks and stages it.
  const runUpload = (file: File) => guarded(async () => {
    setUpload({ sent: 0, total: file.size });
    try {
      await importBackupUpload(file, (sent, total) => {
        setUpload({ sent, total });
        if (sent >= total) setNotice({ kind: 'busy', text: '正在校验备份…' });
      });
    } finally {
      setUpload(null);
    }
    setPending(true);
    setNotice(null);
  });

  const onPicked = (e: Event) => {
    const el = e.currentTarget as HTMLInputElement;
    const file = el.files?.[0];
    el.value = '';
    if (file) void runUpload(file);
  };

  // The web host's program runs again in place; the page waits for it and
  // then loads itself anew, which applies the restored preferences.
  const restart = () => guarded(async () => {
    if (desktop) {
      await restartApp();
      return;
    }
    setRestarting(true);
    try {
      // The reply may be lost with the socket the old run closes as it goes.
      await restartApp().catch(() => {});
      if (await waitForRestartedBackend(RESTART_DEADLINE_MS)) {
        location.reload();
        return;
      }
      throw '程序没有在两分钟内重新启动：请查看运行它的终端';
    } catch (reason) {
      setRestarting(false);
      throw reason;
    }
  });

  const cancel = () => guarded(async () => {
    await cancelBackupRestore();
    setPending(false);
    setNotice({ kind: 'ok', text: '已取消恢复，当前数据保持不变' });
  });

  const retryConfirm = () => guarded(async () => {
    await confirmHandBack();
    sessionStorage.removeItem(UNCONFIRMED_FLAG);
    setUnconfirmed(null);
    setNotice({ kind: 'ok', text: '已确认恢复的界面设置' });
  });

  const removeLeftovers = () => guarded(async () => {
    const left = await removeBackupLeftovers();
    setLeftovers(left);
    setNotice({ kind: 'ok', text: left.items.length === 0 ? '已清理备份残留' : '部分残留正在使用，已保留' });
  });

  // Asked first: once gone, the restore cannot be undone.
  const removePrevious = async () => {
    const left = await removeBackupPrevious();
    setLeftovers(left);
    setAskingPrevious(false);
    setNotice({ kind: 'ok', text: left.previous === null ? '已删除恢复前的旧数据' : '恢复尚未完成，旧数据已保留' });
  };

  return (
    <section class="settings-section" aria-labelledby="settings-backup">
      <h2 id="settings-backup">备份与恢复</h2>
      <p class="settings-hint">
        备份文件包含订阅、文章、设置、界面偏好，以及可选的电子书文件。账户密码和 AI 密钥在备份中保持加密，{''}
        代理地址中的用户名和密码不写入备份；在另一台电脑上恢复时，若加密密钥没有随之迁移，需要重新填写这些密码和密钥。
      </p>
      {report && <div class="settings-notice settings-notice-error" role="alert">{report}</div>}
      {handedBack && <div class="settings-notice settings-notice-ok" role="status">已从备份恢复界面设置</div>}
      {unconfirmed !== null && (
        <div class="settings-notice settings-notice-error" role="alert" id="backup-unconfirmed">
          界面设置已从备份恢复，但未能确认（{unconfirmed}），下次启动时会再次应用。
          <button type="button" disabled={busy} onClick={() => void retryConfirm()}>重试确认</button>
        </div>
      )}
      {leftovers !== null && leftovers.items.length > 0 && (
        <div class="settings-notice settings-notice-error" role="status" id="backup-leftovers">
          数据目录中留有 {leftovers.items.length} 项备份残留，共 {formatBytes(leftovers.bytes)}：
          {leftovers.items.map(leftoverLabel).join('、')}。
          <button type="button" disabled={busy} onClick={() => void removeLeftovers()}>清理残留</button>
        </div>
      )}
      {leftovers?.previous && (
        <div class="settings-notice" role="status" id="backup-previous">
          恢复前的旧数据（{formatBytes(leftovers.previous.bytes)}）：上次恢复替换下来的资料库，保留到下次恢复，{''}
          是回到恢复前的唯一途径。
          <button type="button" disabled={busy} onClick={() => setAskingPrevious(true)}>删除恢复前的旧数据…</button>
        </div>
      )}
      {askingPrevious && leftovers?.previous && (
        <ConfirmDialog label="删除恢复前的旧数据" action="删除"
          text={`将删除上次恢复替换下来的资料库（${formatBytes(leftovers.previous.bytes)}），之后无法再回到恢复前的数据。`}
          onConfirm={removePrevious} onClose={() => setAskingPrevious(false)} />
      )}
      <div class="settings-row">
        <label class="settings-check">
          <input id="backup-ebooks" type="checkbox" checked={includeEbooks}
            onChange={(e) => setIncludeEbooks(e.currentTarget.checked)} />
          <span>包含电子书文件</span>
        </label>
        <button type="button" disabled={busy} onClick={() => void runExport()}>导出备份…</button>
      </div>
      {restarting ? (
        <div class="settings-notice settings-notice-busy" role="status" id="backup-restarting">
          正在重启…页面会在程序重新启动后自动刷新。
        </div>
      ) : pending ? (
        <div class="settings-notice settings-notice-ok" role="status" id="backup-pending">
          备份已校验，将在下次启动时替换当前数据。
          <div class="settings-notice-actions">
            <button type="button" disabled={busy} onClick={() => void restart()}>立即重启</button>
            <button type="button" disabled={busy} onClick={() => void cancel()}>取消恢复</button>
          </div>
        </div>
      ) : desktop ? (
        <div class="settings-row">
          <button type="button" disabled={busy} onClick={() => void runImport()}>从备份恢复…</button>
        </div>
      ) : (
        <>
          <div class="settings-row">
            <button type="button" disabled={busy} onClick={() => picker.current?.click()}>选择备份文件…</button>
            <input ref={picker} type="file" hidden accept=".tlbackup" aria-label="备份文件"
              onChange={onPicked} />
          </div>
          {upload && (
            <div class="settings-row" role="status" aria-label="上传进度">
              <span>正在上传备份… {upload.total ? Math.floor((upload.sent * 100) / upload.total) : 0}%</span>
              <progress value={upload.sent} max={upload.total || 1} />
            </div>
          )}
          <div class="settings-row">
            <label class="settings-field settings-grow" for="backup-import-path">
              <span>或填写程序所在电脑上备份文件的绝对路径</span>
              <input id="backup-import-path" type="text" value={importPath} spellcheck={false}
                placeholder="/home/…/tessaloom-backup.tlbackup"
                onInput={(e) => setImportPath(e.currentTarget.value)} />
            </label>
            <button type="button" disabled={busy || importPath.trim() === ''}
              onClick={() => void runImport()}>校验并恢复</button>
          </div>
        </>
      )}
      <Notice state={notice} />
    </section>
  );
}
