// The handle on a pane's right edge: dragging or the arrow keys change the
// pane's width, and the width is handed on once the change ends so that it
// is stored once, not at every pointer move.
import { useRef } from 'preact/hooks';

const KEY_STEP = 16;

export function Splitter({ label, width, min, max, onWidth, onDone }: {
  label: string;
  width: number;
  min: number;
  max: number;
  onWidth(px: number): void;
  onDone(): void;
}) {
  const drag = useRef<{ x: number; width: number } | null>(null);
  return (
    <div
      class="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={width}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      onPointerDown={(e) => {
        e.preventDefault();
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, width };
      }}
      onPointerMove={(e) => {
        if (drag.current) onWidth(drag.current.width + e.clientX - drag.current.x);
      }}
      onPointerUp={() => {
        if (!drag.current) return;
        drag.current = null;
        onDone();
      }}
      onKeyDown={(e) => {
        const delta = e.key === 'ArrowLeft' ? -KEY_STEP : e.key === 'ArrowRight' ? KEY_STEP : 0;
        if (!delta) return;
        e.preventDefault();
        e.stopPropagation();
        onWidth(width + delta);
        onDone();
      }}
    />
  );
}
