import { useState } from 'preact/hooks';
import { runMarksExport, shellHost, type MarksFormat } from '../reader/marksExport';
import { errorText } from './api';
import { Notice, type NoticeState } from './Notice';

// The starred or all articles' highlights and notes, one document per article in a ZIP.
export function MarksExportSection() {
  const [scope, setScope] = useState<'all' | 'starred'>('all');
  const [format, setFormat] = useState<MarksFormat>('md');
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<NoticeState>(null);

  async function run() {
    setBusy(true);
    setNotice(null);
    try {
      const s = { scope } as const;
      const text = await runMarksExport(shellHost(s, format), s, format);
      setNotice(text === null ? null : { kind: 'ok', text });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="settings-section" aria-labelledby="settings-marks-export">
      <h2 id="settings-marks-export">笔记导出</h2>
      <p class="settings-hint">把高亮和批注导出为 ZIP 压缩包，每篇文章一个文件。</p>
      <div class="settings-row">
        <label class="settings-field" for="marks-export-scope">
          <span>范围</span>
          <select id="marks-export-scope" value={scope}
            onChange={(e) => setScope(e.currentTarget.value === 'starred' ? 'starred' : 'all')}>
            <option value="all">全部文章</option>
            <option value="starred">星标文章</option>
          </select>
        </label>
        <label class="settings-field" for="marks-export-format">
          <span>格式</span>
          <select id="marks-export-format" value={format}
            onChange={(e) => setFormat(e.currentTarget.value === 'html' ? 'html' : 'md')}>
            <option value="md">Markdown</option>
            <option value="html">HTML</option>
          </select>
        </label>
        <button type="button" disabled={busy} onClick={() => void run()}>导出笔记…</button>
      </div>
      <Notice state={notice} />
    </section>
  );
}
