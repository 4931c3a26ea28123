// The widths of the sidebar and the list, dragged on their splitters and kept.
import { useRef, useState } from 'preact/hooks';
import { clampWidth, keepPaneWidths, paneWidths, type PaneWidths } from './remember';

export function usePaneWidths() {
  const [widths, setWidths] = useState<PaneWidths>(paneWidths);
  const now = useRef(widths);
  const resize = (pane: keyof PaneWidths, px: number) => {
    now.current = { ...now.current, [pane]: clampWidth(pane, px) };
    setWidths(now.current);
  };
  const keep = () => keepPaneWidths(now.current);
  return { widths, resize, keep };
}
