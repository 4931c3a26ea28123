import { useEffect, useState } from 'preact/hooks';
import { appWindow, host, invoke } from './ipc';

// The window has no frame of its own: this bar is its title, drag region
// and buttons. Buttons are excluded from dragging. A browser tab has its
// own frame, and there minimising, maximising and closing would reach a
// window nobody sees (or end the backend under the page): the bar then
// carries only the title.
export function TitleBar() {
  // The desktop's bridge is there from the first paint; the host's answer settles it.
  const [framed, setFramed] = useState(() => window.__TL_DESKTOP__ !== undefined);
  useEffect(() => {
    host().then((h) => setFramed(h !== 'web'), () => {});
  }, []);
  const onMouseDown = (e: MouseEvent) => {
    if (!framed || e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    if (e.detail === 2) {
      void appWindow.toggleMaximize();
      return;
    }
    void appWindow.startDragging();
  };
  const minimize = () => {
    invoke('minimize_window').catch(() => appWindow.minimize());
  };
  return (
    <header class="titlebar" data-drag-region={framed ? '' : undefined} onMouseDown={onMouseDown}>
      <span class="titlebar-title">Tessaloom</span>
      {framed ? (
        <div class="titlebar-buttons">
          <button type="button" title="最小化" aria-label="minimize" onClick={minimize}>
            <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5.5h8" /></svg>
          </button>
          <button
            type="button"
            title="最大化"
            aria-label="maximize"
            onClick={() => void appWindow.toggleMaximize()}
          >
            <svg viewBox="0 0 10 10" aria-hidden="true"><rect x="1.5" y="1.5" width="7" height="7" /></svg>
          </button>
          <button
            type="button"
            class="titlebar-close"
            title="关闭"
            aria-label="close"
            onClick={() => void appWindow.close()}
          >
            <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /></svg>
          </button>
        </div>
      ) : null}
    </header>
  );
}
