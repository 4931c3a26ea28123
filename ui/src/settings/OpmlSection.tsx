import { useEffect, useRef, useState } from 'preact/hooks';
import {
  errorText, exportOpml, exportOpmlTo, importOpml, isDesktop, openTextDialog, saveDialog, type OpmlImportResult,
} from './api';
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

export function OpmlSection() {
  const input = useRef<HTMLInputElement>(null);
  const [honorFolders, setHonorFolders] = useState(true);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [failed, setFailed] = useState<OpmlImportResult['failed']>([]);

  const [desktop, setDesktop] = useState<boolean | null>(null);
  useEffect(() => void isDesktop().then(setDesktop, () => setDesktop(false)), []);
  const filters = [{ name: 'OPML', extensions: ['opml', 'xml'] }];

  async function runImport(name: string, text: Promise<string>) {
    setFailed([]);
    setNotice({ kind: 'busy', text: `正在导入 ${name}…` });
    try {
      const result = await importOpml(await text, honorFolders);
      setFailed(result.failed);
      setNotice({ kind: result.failed.length ? 'error' : 'ok', text: importSummary(result) });
      window.dispatchEvent(new CustomEvent('tl:feeds-changed'));
    } catch (reason) {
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
