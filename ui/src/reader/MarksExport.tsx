// The reader's export of the open article's highlights and notes.
import { useState } from 'preact/hooks';
import { errorText } from '../api';
import { runMarksExport, shellHost, type MarksFormat } from './marksExport';
import './marks-export.css';

export function MarksExportBar({ articleId, count }: { articleId: number; count: number }) {
  const [format, setFormat] = useState<MarksFormat>('md');
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState<{ ok: boolean; text: string } | null>(null);

  async function run() {
    setBusy(true);
    setShown(null);
    try {
      const s = { scope: 'article', articleId } as const;
      const text = await runMarksExport(shellHost(s, format), s, format);
      setShown(text === null ? null : { ok: true, text });
    } catch (reason) {
      setShown({ ok: false, text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="marks-export" role="group" aria-label="导出本文笔记">
      <span class="hint">本文有 {count} 条标记</span>
      <select aria-label="笔记格式" value={format}
        onChange={(e) => setFormat(e.currentTarget.value === 'html' ? 'html' : 'md')}>
        <option value="md">Markdown</option>
        <option value="html">HTML</option>
      </select>
      <button type="button" disabled={busy} onClick={() => void run()}>导出本文笔记…</button>
      {shown ? (
        <p class={shown.ok ? 'hint' : 'error-text'} role={shown.ok ? 'status' : 'alert'}>{shown.text}</p>
      ) : null}
    </div>
  );
}
