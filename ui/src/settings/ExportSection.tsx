import { useState } from 'preact/hooks';
import { downloadFrom } from '../reader/marksExport';
import { errorText, exportArticles, isDesktop, offerArticlesExport, saveDialog } from './api';
import { Notice, type NoticeState } from './Notice';

const FORMATS = [
  { value: 'markdown', label: 'Markdown' },
  { value: 'html', label: 'HTML' },
] as const;

export function ExportSection() {
  const [scope, setScope] = useState<'all' | 'starred'>('all');
  const [format, setFormat] = useState<'markdown' | 'html'>('markdown');
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<NoticeState>(null);

  async function run() {
    setBusy(true);
    try {
      const path = await saveDialog('导出文章', scope === 'starred' ? 'starred-articles.zip' : 'articles.zip',
        [{ name: 'ZIP', extensions: ['zip'] }]);
      if (path === null) {
        // A browser page is never handed a path: it downloads the archive. On the desktop this is a cancel.
        if (await isDesktop()) return setNotice(null);
        setNotice({ kind: 'busy', text: '正在导出…' });
        const offered = await offerArticlesExport(scope, format);
        downloadFrom(offered.address, offered.name);
        setNotice({ kind: 'ok', text: `已下载 ${offered.name}（${offered.files} 篇文章）` });
        return;
      }
      setNotice({ kind: 'busy', text: '正在导出…' });
      const done = await exportArticles(scope, format, path);
      setNotice({ kind: 'ok', text: `已导出 ${done.files} 篇文章到 ${done.path}` });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="settings-section" aria-labelledby="settings-export">
      <h2 id="settings-export">文章导出</h2>
      <p class="settings-hint">把文章导出为 ZIP 压缩包，每篇一个文件。</p>
      <div class="settings-row">
        <label class="settings-field" for="export-scope">
          <span>范围</span>
          <select id="export-scope" value={scope}
            onChange={(e) => setScope(e.currentTarget.value === 'starred' ? 'starred' : 'all')}>
            <option value="all">全部文章</option>
            <option value="starred">星标文章</option>
          </select>
        </label>
        <label class="settings-field" for="export-format">
          <span>格式</span>
          <select id="export-format" value={format}
            onChange={(e) => setFormat(e.currentTarget.value === 'html' ? 'html' : 'markdown')}>
            {FORMATS.map((f) => <option key={f.value} value={f.value}>{f.label}</option>)}
          </select>
        </label>
        <button type="button" disabled={busy} onClick={() => void run()}>导出文章…</button>
      </div>
      <Notice state={notice} />
    </section>
  );
}
