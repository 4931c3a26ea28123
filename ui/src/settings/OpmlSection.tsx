import { useEffect, useRef, useState } from 'preact/hooks';
import {
  errorText, exportOpml, exportOpmlTo, importOpml, isDesktop, openTextDialog, saveDialog, type OpmlImportResult,
} from './api';
import { api } from '../api';
import { exportSubscriptions, importSummary } from './logic';
import { Notice, type NoticeState } from './Notice';

// In the web host the browser downloads the text; the desktop host writes
// the file where the save dialog says.
function download(text: string, fileName: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/x-opml;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  // The download reads the blob after this task ends.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Imported feeds are refreshed this many at a time, as a refresh pass would.
const REFRESH_AT_ONCE = 4;

// Refreshes the feeds that an import added, so that they show their titles
// and articles now rather than at the next background pass. Resolves with
// how many failed.
async function refreshAdded(ids: number[], onDone: (done: number) => void): Promise<number> {
  let next = 0;
  let done = 0;
  let failed = 0;
  const worker = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      try {
        await api.refreshFeed(id);
      } catch {
        failed++;
      }
      onDone(++done);
    }
  };
  await Promise.all(Array.from({ length: Math.min(REFRESH_AT_ONCE, ids.length) }, worker));
  return failed;
}

export function OpmlSection() {
  const input = useRef<HTMLInputElement>(null);
  const [honorFolders, setHonorFolders] = useState(true);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [failed, setFailed] = useState<OpmlImportResult['failed']>([]);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);

  const [desktop, setDesktop] = useState<boolean | null>(null);
  useEffect(() => void isDesktop().then(setDesktop, () => setDesktop(false)), []);
  const filters = [{ name: 'OPML', extensions: ['opml', 'xml'] }];

  async function runImport(name: string, text: Promise<string>) {
    setFailed([]);
    setNotice({ kind: 'busy', text: `正在导入 ${name}…` });
    try {
      const body = await text;
      const before = new Set((await api.listFeeds()).map((f) => f.id));
      const result = await importOpml(body, honorFolders);
      setFailed(result.failed);
      window.dispatchEvent(new CustomEvent('tl:feeds-changed'));
      const added = (await api.listFeeds())
        .filter((f) => !before.has(f.id) && f.account_id === null && !f.url.startsWith('ebook://'))
        .map((f) => f.id);
      let summary = importSummary(result);
      let refreshFailed = 0;
      if (added.length > 0) {
        setNotice({ kind: 'busy', text: `${summary}，正在刷新…` });
        setProgress({ done: 0, total: added.length });
        refreshFailed = await refreshAdded(added, (done) => setProgress({ done, total: added.length }));
        setProgress(null);
        summary += `；已刷新 ${added.length - refreshFailed} 个订阅源${refreshFailed ? `，${refreshFailed} 个刷新失败` : ''}`;
      }
      setNotice({ kind: result.failed.length || refreshFailed ? 'error' : 'ok', text: summary });
    } catch (reason) {
      setProgress(null);
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  // The desktop shell's dialog reads the file itself; a browser page reads
  // what its file input picked.
  async function onImport() {
    if (!desktop) {
      input.current?.click();
      return;
    }
    try {
      const chosen = await openTextDialog('导入 OPML', filters);
      if (chosen) await runImport(chosen.path, Promise.resolve(chosen.text));
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  function onFile(e: Event) {
    const el = e.currentTarget as HTMLInputElement;
    const file = el.files?.[0];
    el.value = '';
    if (file) void runImport(file.name, file.text());
  }

  async function onExport() {
    setFailed([]);
    setNotice({ kind: 'busy', text: '正在导出…' });
    try {
      const done = await exportSubscriptions({
        desktop: desktop === true,
        saveDialog: (defaultPath) =>
          saveDialog('导出 OPML', defaultPath, filters),
        exportTo: exportOpmlTo,
        exportText: exportOpml,
        download,
      });
      setNotice(done === null ? null : { kind: 'ok', text: done });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  return (
    <section class="settings-section" aria-labelledby="settings-opml">
      <h2 id="settings-opml">订阅导入与导出</h2>
      <p class="settings-hint">以 OPML 文件在阅读器之间迁移订阅列表。</p>
      <label class="settings-check">
        <input type="checkbox" checked={honorFolders} onChange={(e) => setHonorFolders(e.currentTarget.checked)} />
        按 OPML 中的文件夹归类
      </label>
      <div class="settings-row">
        <button type="button" disabled={desktop === null} onClick={() => void onImport()}>导入 OPML…</button>
        <button type="button" onClick={() => void onExport()}>导出 OPML…</button>
        <input
          ref={input}
          class="settings-file"
          type="file"
          accept=".opml,.xml,text/x-opml,text/xml,application/xml"
          tabIndex={-1}
          aria-label="OPML 文件"
          onChange={onFile}
        />
      </div>
      {progress ? (
        <div class="refresh-progress" role="status" aria-label="刷新进度">
          <span>正在刷新导入的订阅源 {progress.done}/{progress.total}</span>
          <progress max={progress.total} value={progress.done} />
        </div>
      ) : null}
      <Notice state={notice}>
        {failed.length > 0 && (
          <ul class="settings-failed">
            {failed.map(([url, message], i) => (
              <li key={i}>
                <span class="settings-mono">{url || '（空地址）'}</span>：{message}
              </li>
            ))}
          </ul>
        )}
      </Notice>
    </section>
  );
}
