// The context menu's frame: entries listed by the menu modules beside it,
// placed inside the window, walked with the arrow keys, gone on Esc or a click.
// An entry with a submenu shows that list in the same frame in its place
// (→ or a click), with a way back (← or its first entry), so a long menu's
// rarely used choices do not make it taller than the window.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CheckIcon } from '../icons';

export interface MenuEntry {
  label: string;
  checked?: boolean;
  danger?: boolean;
  heading?: boolean;
  submenu?: MenuEntry[];
  run?(): void;
}

export function Menu({ x, y, entries, onClose }: { x: number; y: number; entries: MenuEntry[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x, y });
  const [open, setOpen] = useState<MenuEntry | null>(null);
  const back: MenuEntry | null = open && { label: `‹ ${open.label}`, run: () => setOpen(null) };
  const shown = open && back ? [back, ...open.submenu!] : entries;
  useLayoutEffect(() => {
    const el = ref.current!;
    el.querySelector<HTMLElement>('[role^="menuitem"]')?.focus();
    const r = el.getBoundingClientRect();
    setPos({ x: Math.min(x, innerWidth - r.width - 8), y: Math.max(8, Math.min(y, innerHeight - r.height - 8)) });
  }, [open]);
  const onKeyDown = (e: KeyboardEvent) => {
    const items = [...ref.current!.querySelectorAll<HTMLElement>('[role^="menuitem"]')];
    const i = items.indexOf(document.activeElement as HTMLElement);
    const focused = shown.filter((m) => !m.heading)[i];
    if (e.key === 'ArrowDown') items[(i + 1) % items.length]?.focus();
    else if (e.key === 'ArrowUp') items[(i - 1 + items.length) % items.length]?.focus();
    else if (e.key === 'ArrowRight' && focused?.submenu) setOpen(focused);
    else if (e.key === 'ArrowLeft' && open) setOpen(null);
    else if (e.key === 'Escape' || e.key === 'Tab') onClose();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div class="menu-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()} onContextMenu={(e) => { e.preventDefault(); onClose(); }}>
      <div ref={ref} class="menu" role="menu" style={{ left: `${pos.x}px`, top: `${pos.y}px` }} onKeyDown={onKeyDown}>
        {shown.map((m) =>
          m.heading ? (
            <div class="menu-heading" role="presentation">{m.label}</div>
          ) : (
            <button
              type="button"
              role={m.checked === undefined ? 'menuitem' : 'menuitemradio'}
              aria-checked={m.checked}
              aria-haspopup={m.submenu ? 'menu' : undefined}
              class={`menu-item${m.danger ? ' danger' : ''}`}
              tabIndex={-1}
              onClick={() => {
                if (m.submenu) return setOpen(m);
                if (m === back) return m.run?.();
                onClose();
                m.run?.();
              }}
            >
              <span class="menu-check" aria-hidden="true">{m.checked ? <CheckIcon /> : null}</span>
              {m.label}
              {m.submenu ? <span class="menu-more" aria-hidden="true">›</span> : null}
            </button>
          ),
        )}
      </div>
    </div>
  );
}
