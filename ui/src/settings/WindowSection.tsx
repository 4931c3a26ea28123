import { useEffect, useState } from 'preact/hooks';
import { errorText, getCloseToTray, setCloseToTray } from './api';
import { Notice, type NoticeState } from './Notice';

export function WindowSection() {
  const [on, setOn] = useState<boolean | null>(null);
  const [notice, setNotice] = useState<NoticeState>(null);

  async function reload() {
    try {
      setOn(await getCloseToTray());
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }
  useEffect(() => void reload(), []);

  async function onChange(enabled: boolean) {
    setOn(enabled);
    try {
      await setCloseToTray(enabled);
      setNotice(null);
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
    // The backend's flag is the truth: a refusal puts the box back.
    await reload();
  }

  return (
    <section class="settings-section" aria-labelledby="settings-window">
      <h2 id="settings-window">窗口</h2>
      <label class="settings-check">
        <input type="checkbox" checked={on === true} disabled={on === null}
          onChange={(e) => void onChange(e.currentTarget.checked)} />
        最小化或关闭窗口时收起到托盘
      </label>
      <Notice state={notice} />
    </section>
  );
}
