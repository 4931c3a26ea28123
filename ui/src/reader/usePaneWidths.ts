// The widths of the sidebar and the list, dragged on their splitters and kept,
// and the widths shown, which leave the reader its room in a narrow window.
import { useEffect, useRef, useState } from 'preact/hooks';
import { clampWidth, fitPanes, keepPaneWidths, paneWidths, type PaneWidths } from './remember';

export function usePaneWidths() {
  const [widths, setWidths] = useState<PaneWidths>(paneWidths);
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWindowWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  const now = useRef(widths);
  const resize = (pane: keyof PaneWidths, px: number) => {
    now.current = { ...now.current, [pane]: clampWidth(pane, px) };
    setWidths(now.current);
  };
  const keep = () => keepPaneWidths(now.current);
  return { widths: fitPanes(widths, windowWidth), resize, keep };
}
