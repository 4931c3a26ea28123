import { useEffect, useRef, useState } from 'preact/hooks';
import { openUrl } from '../ipc';
import { errorText } from './api';
import { Notice, type NoticeState } from './Notice';
import {
  checkForUpdates, checkUiUpdate, downloadUiUpdate, fileToBase64, importUiUpdate, rollbackUiUpdate,
  setUiUpdatesEnabled, uiUpdateStatus, type AppUpdateCheck, type UiUpdateCheck, type UiUpdateStatus,
} from './updatesApi';

const CHECK_TEXT: Record<UiUpdateCheck['status'], string> = {
  disabled: '界面更新已关闭',
  unpublished: '暂无可用的界面更新',
  available: '有新的界面版本',
  current: '界面已是最新版本',
};

const RELEASE_TEXT: Record<AppUpdateCheck['status'], string> = {
  ahead: '当前程序版本比已发布的版本更新',
  current: '程序已是最新版本',
  available: '有新的程序版本',
  unpublished: '暂无发布的 Windows 安装包',
};

export function UpdatesSection() {
  const [status, setStatus] = useState<UiUpdateStatus | null>(null);
  const [check, setCheck] = useState<UiUpdateCheck | null>(null);
  const [release, setRelease] = useState<AppUpdateCheck | null>(null);
  const [releaseError, setReleaseError] = useState<string | null>(null);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  async function run(busyText: string, action: () => Promise<void>) {
    setBusy(true);
    setNotice({ kind: 'busy', text: busyText });
    try {
      await action();
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }
  const done = (next: UiUpdateStatus, text: string) => {
    setStatus(next);
    setNotice({ kind: 'ok', text });
  };

  useEffect(() => void run('正在读取更新状态…', async () => {
    setStatus(await uiUpdateStatus());
    setNotice(null);
  }), []);

  async function onImport(input: HTMLInputElement) {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    await run('正在校验并安装界面包…', async () =>
      done(await importUiUpdate(await fileToBase64(file)), '界面包已安装，重启程序后生效'));
  }

  async function onReleaseCheck() {
    setReleaseError(null);
    setRelease(null);
    setBusy(true);
    try {
      setRelease(await checkForUpdates());
    } catch (reason) {
      setReleaseError(errorText(reason));
    } finally {
      setBusy(false);
    }
  }

  const releaseStatus = release && release.release.downloads.length === 0 ? 'unpublished' : release?.status;

  return (
    <section class="settings-section" aria-labelledby="settings-updates">
      <h2 id="settings-updates">界面与程序更新</h2>
      {status ? (
        <dl class="settings-facts" aria-label="版本">
          <dt>程序版本</dt>
          <dd data-testid="shell-version">{status.shellVersion}</dd>
          <dt>界面版本</dt>
          <dd data-testid="active-version">
            {status.activeVersion}
            {status.runningRevision ? `（修订 ${status.runningRevision}）` : '（内置）'}
          </dd>
          {status.pendingVersion ? (<><dt>待安装</dt><dd data-testid="pending-version">{status.pendingVersion}</dd></>) : null}
          {status.rollbackReason ? (<><dt>说明</dt><dd data-testid="rollback-reason">{status.rollbackReason}</dd></>) : null}
        </dl>
      ) : null}
      {status?.restartRequired ? <p class="settings-hint" role="status">重启程序后生效</p> : null}
      <label class="settings-check">
        <input type="checkbox" checked={status?.enabled === true} disabled={!status || busy}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            void run('正在保存…', async () => done(await setUiUpdatesEnabled(on), on ? '界面更新已开启' : '界面更新已关闭'));
          }} />
        启用界面更新
      </label>
      <div class="settings-row">
        <button type="button" disabled={busy} onClick={() => void run('正在检查界面更新…', async () => {
          const result = await checkUiUpdate();
          setCheck(result);
          setNotice({ kind: 'ok', text: CHECK_TEXT[result.status] });
        })}>检查界面更新</button>
        <button type="button" disabled={busy} onClick={() => fileInput.current?.click()}>导入界面包…</button>
        <input ref={fileInput} class="settings-file" type="file" accept=".tlupdate" tabIndex={-1}
          aria-label="界面包文件" onChange={(e) => void onImport(e.currentTarget)} />
        <button type="button" disabled={busy || !status?.canRollback}
          onClick={() => void run('正在回退…', async () => done(await rollbackUiUpdate(), '已安排回退，重启程序后生效'))}>
          回退界面
        </button>
      </div>
      {check?.status === 'available' && check.release && check.feed ? (
        <div class="settings-update" data-testid="ui-update-available">
          <p>新版本 {check.release.version}（修订 {check.release.revision}，{Math.ceil(check.release.size / 1024)} KiB）</p>
          {check.release.notes ? <p class="settings-notes">{check.release.notes}</p> : null}
          <button type="button" disabled={busy} onClick={() => void run('正在下载并校验界面包…', async () => {
            done(await downloadUiUpdate(check.feed!), '界面包已下载并安装，重启程序后生效');
            setCheck(null);
          })}>下载并安装</button>
        </div>
      ) : null}
      <Notice state={notice} />
      <div class="settings-row">
        <button type="button" disabled={busy} onClick={() => void onReleaseCheck()}>检查程序更新</button>
      </div>
      {release && releaseStatus ? (
        <div class="settings-update" role="status" data-testid="release-status">
          <p>{RELEASE_TEXT[releaseStatus]}</p>
          {releaseStatus === 'available' ? (
            <>
              <p>最新版本 {release.release.version}</p>
              <button type="button" onClick={() => void openUrl(release.release.announcementUrl)}>查看发布公告</button>
              {release.release.downloads.map((d) => (
                <button type="button" key={d.url} onClick={() => void openUrl(d.url)}>下载 {d.file}</button>
              ))}
            </>
          ) : null}
        </div>
      ) : null}
      {releaseError ? (
        <Notice state={{ kind: 'error', text: releaseError }}>
          <button type="button" onClick={() => void onReleaseCheck()}>重试</button>
        </Notice>
      ) : null}
    </section>
  );
}
