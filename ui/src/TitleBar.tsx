import { appWindow, invoke } from './ipc';

// The window has no frame of its own: this bar is its title, drag region
// and buttons. Buttons are excluded from dragging.
export function TitleBar() {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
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
    <header class="titlebar" data-drag-region onMouseDown={onMouseDown}>
      <span class="titlebar-title">Tessaloom</span>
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
    </header>
  );
}
