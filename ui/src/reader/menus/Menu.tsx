// The context menu's frame: entries listed by the menu modules beside it,
// placed inside the window, walked with the arrow keys, gone on Esc or a click.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CheckIcon } from '../icons';

export interface MenuEntry {
  label: string;
  checked?: boolean;
  danger?: boolean;
  heading?: boolean;
  run?(): void;
}

export function Menu({ x, y, entries, onClose }: { x: number; y: number; entries: MenuEntry[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x, y });
  useEffect(() => {
    const el = ref.current!;
    el.querySelector<HTMLElement>('[role^="menuitem"]')?.focus();
    const r = el.getBoundingClientRect();
    setPos({ x: Math.min(x, innerWidth - r.width - 8), y: Math.max(8, Math.min(y, innerHeight - r.height - 8)) });
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    const items = [...ref.current!.querySelectorAll<HTMLElement>('[role^="menuitem"]')];
    const i = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'ArrowDown') items[(i + 1) % items.length]?.focus();
    else if (e.key === 'ArrowUp') items[(i - 1 + items.length) % items.length]?.focus();
    else if (e.key === 'Escape' || e.key === 'Tab') onClose();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div class="menu-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()} onContextMenu={(e) => { e.preventDefault(); onClose(); }}>
      <div ref={ref} class="menu" role="menu" style={{ left: `${pos.x}px`, top: `${pos.y}px` }} onKeyDown={onKeyDown}>
        {entries.map((m) =>
          m.heading ? (
            <div class="menu-heading" role="presentation">{m.label}</div>
          ) : (
            <button
              type="button"
              role={m.checked === undefined ? 'menuitem' : 'menuitemradio'}
              aria-checked={m.checked}
              class={`menu-item${m.danger ? ' danger' : ''}`}
              tabIndex={-1}
              onClick={() => {
                onClose();
                m.run?.();
              }}
            >
              <span class="menu-check" aria-hidden="true">{m.checked ? <CheckIcon /> : null}</span>
              {m.label}
            </button>
          ),
        )}
      </div>
    </div>
  );
}
