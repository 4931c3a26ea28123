// A PDF book's pages, drawn with pdf.js: the web views have no PDF viewer of
// their own (WebKitGTK shows an empty page). The stored book.pdf is fetched
// from the book's files; pdf.js, its worker and its data files come from the
// program's own assets. One page at a time, fitted to the pane's width.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { PDFDocumentProxy, RenderTask } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { schemeOrigin } from '../ipc';
import { STORED_EBOOK_ORIGIN } from '../reader/urls';
import { bookHash } from './api';
import { typedPage } from './pages';

// Where the build puts pdf.js's data files (see vite.config.ts).
const asset = (dir: string) => new URL(`pdfjs/${dir}/`, document.baseURI).href;

async function openPdf(link: string): Promise<PDFDocumentProxy> {
  const pdfjs = await import('pdfjs-dist');
  pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
  const origin = await schemeOrigin('ebook').catch(() => STORED_EBOOK_ORIGIN);
  const response = await fetch(`${origin}/${bookHash(link)}/book.pdf`);
  if (!response.ok) throw new Error(`${response.status} ${(await response.text()).slice(0, 200)}`);
  const data = new Uint8Array(await response.arrayBuffer());
  return pdfjs.getDocument({
    data,
    // The page's policy allows neither eval nor WebAssembly; pdf.js has
    // plain-script paths for both.
    isEvalSupported: false,
    useWasm: false,
    wasmUrl: asset('wasm'),
    cMapUrl: asset('cmaps'),
    cMapPacked: true,
    standardFontDataUrl: asset('standard_fonts'),
    enableXfa: false,
  }).promise;
}

// What the reader's paging keys need of the PDF on screen.
export interface PdfPages {
  // Turns a page forward (1) or back (-1), showing the new page from its top
  // or, with `fromEnd`, its bottom; false when there is no page that way.
  turn(delta: 1 | -1, fromEnd?: boolean): boolean;
  // The drawn page: its top tells whether the pane shows the page's start.
  sheet(): HTMLElement | null;
}

export function PdfViewer({ link, pages }: { link: string; pages?: { current: PdfPages | null } }) {
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [page, setPage] = useState(1);
  const [typed, setTyped] = useState('1');
  // Why the page box shows another number than the one typed.
  const [pageNote, setPageNote] = useState<string | null>(null);
  const [width, setWidth] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    let live = true;
    let opened: PDFDocumentProxy | null = null;
    openPdf(link).then(
      (d) => {
        opened = d;
        if (live) setDoc(d);
        else void d.destroy();
      },
      (e) => live && setError(`PDF 加载失败：${e instanceof Error ? e.message : String(e)}`),
    );
    return () => {
      live = false;
      void opened?.destroy();
    };
  }, [link]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (!doc || width === 0) return;
    let task: RenderTask | null = null;
    let live = true;
    doc.getPage(page).then((p) => {
      if (!live) return;
      const base = p.getViewport({ scale: 1 });
      const viewport = p.getViewport({ scale: Math.max(0.1, width / base.width) });
      const ratio = window.devicePixelRatio || 1;
      const c = canvas.current!;
      c.width = Math.floor(viewport.width * ratio);
      c.height = Math.floor(viewport.height * ratio);
      c.style.width = `${Math.floor(viewport.width)}px`;
      c.style.height = `${Math.floor(viewport.height)}px`;
      task = p.render({ canvas: c, viewport, transform: ratio === 1 ? undefined : [ratio, 0, 0, ratio, 0, 0] });
      task.promise.then(
        () => live && c.setAttribute('data-page', String(page)),
        (e: unknown) => live && (e as { name?: string })?.name !== 'RenderingCancelledException' && setError(`PDF 页面绘制失败：${String(e)}`),
      );
    }, (e) => live && setError(`PDF 页面读取失败：${String(e)}`));
    return () => {
      live = false;
      task?.cancel();
    };
  }, [doc, page, width]);

  const count = doc?.numPages ?? 0;
  const go = (n: number, fromEnd = false) => {
    const to = Math.min(Math.max(1, n), Math.max(1, count));
    setPageNote(null);
    setPage(to);
    setTyped(String(to));
    box.current?.scrollIntoView({ block: fromEnd ? 'end' : 'start' });
  };
  const now = useRef({ page, count, go });
  now.current = { page, count, go };
  useEffect(() => {
    if (!pages || !doc) return;
    const mine: PdfPages = {
      turn: (delta, fromEnd = false) => {
        const to = now.current.page + delta;
        if (to < 1 || to > now.current.count) return false;
        now.current.go(to, fromEnd);
        return true;
      },
      sheet: () => box.current,
    };
    pages.current = mine;
    return () => {
      if (pages.current === mine) pages.current = null;
    };
  }, [doc, pages]);
  return (
    <div class="pdf-viewer" aria-label="PDF 阅读">
      {doc ? (
        <nav class="pdf-nav" aria-label="翻页">
          <button type="button" disabled={page <= 1} onClick={() => go(page - 1)}>上一页</button>
          {/* noValidate: the browser's own range check stopped the submit without a word. */}
          <form noValidate onSubmit={(e) => {
            e.preventDefault();
            const choice = typedPage(typed, page, count);
            go(choice.page);
            setPageNote(choice.note);
          }}>
            <label>
              第 <input type="number" min={1} max={count} value={typed} aria-label="页码"
                aria-describedby={pageNote ? 'pdf-page-note' : undefined}
                onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
                onBlur={() => setTyped(String(page))} /> 页
            </label>
          </form>
          <span role="status" aria-label="页数">{`第 ${page} / ${count} 页`}</span>
          <button type="button" disabled={page >= count} onClick={() => go(page + 1)}>下一页</button>
          {pageNote ? <span id="pdf-page-note" class="pdf-page-note" role="status">{pageNote}</span> : null}
        </nav>
      ) : error ? null : <div class="reader-loading" role="status">正在打开 PDF…</div>}
      {error ? <p class="error-text" role="alert">{error}</p> : null}
      <div ref={box} class="pdf-page">
        <canvas ref={canvas} aria-label={doc ? `PDF 第 ${page} 页` : undefined} />
      </div>
    </div>
  );
}
