// The reading pane: the article's sanitised markup in a readable measure,
// its actions, and highlights and notes on selected text.
import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ArticleAi, type Selection } from '../ai/ArticleAi';
import { api, errorText, type ArticleDetail, type Mark } from '../api';
import { openUrl } from '../ipc';
import { useModal } from '../modal';
import { fullDate } from './format';
import { anchorFor, paint, rangeOf, textOffset } from './marks';
import { MarksExportBar } from './MarksExport';
import type { Row } from './ArticleList';
import { ReadAloud, speechText } from './ReadAloud';
import { retargetProxy, unproxy } from './urls';
import { anchorElement, chapterNumber, linkTarget } from '../books/links';
import { isPdfChapter } from '../books/api';
import { lazy, useLazy } from '../lazy';
import type { PdfPages } from '../books/PdfViewer';

const pdfScreen = lazy(() => import('../books/PdfViewer'));

export type Shown =
  | { state: 'none' }
  | { state: 'loading'; id: number; row: Row | null }
  | { state: 'ready'; id: number; detail: ArticleDetail }
  | { state: 'failed'; id: number; row: Row | null; error: string };

interface Props {
  // The scrolling pane, for the paging keys.
  box?: RefObject<HTMLDivElement>;
  shown: Shown;
  proxyOrigin: string | null;
  fulltextBusy: boolean;
  fulltextError: string | null;
  onStar(): void;
  onToggleRead(): void;
  onFulltext(): void;
  onError(text: string): void;
  onOpenSettings(): void;
  // A link in a book's chapter to another of its chapters, with the place in it.
  onChapterLink?(feedId: number, chapter: number, anchor: string | null): void;
  // The place in the shown chapter to scroll to once it is drawn.
  anchor?: string | null;
  // Filled in while a PDF is shown, for the paging keys.
  pdfPages?: { current: PdfPages | null };
}

// Highlight colours, announced by their names rather than their codes.
const COLORS: [string, string][] = [['#ffd54f', '黄色'], ['#a5d6a7', '绿色'], ['#90caf9', '蓝色'], ['#f48fb1', '粉色']];

function Body({ detail, proxyOrigin, onError, onTranslate, onChapterLink, anchor }: {
  detail: ArticleDetail; proxyOrigin: string | null; onError(t: string): void; onTranslate(text: string): void;
  onChapterLink?(feedId: number, chapter: number, anchor: string | null): void; anchor?: string | null;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const pristine = useRef<HTMLTemplateElement | null>(null);
  const [marks, setMarks] = useState<Mark[]>([]);
  const [pick, setPick] = useState<{ x: number; y: number; start: number; end: number; quote: string } | null>(null);
  const [noteFor, setNoteFor] = useState<{ start: number; end: number; quote: string; mark?: Mark } | null>(null);
  const [noteText, setNoteText] = useState('');
  const [noteError, setNoteError] = useState<string | null>(null);
  const html = proxyOrigin ? retargetProxy(detail.sanitized_html, proxyOrigin) : detail.sanitized_html;

  useEffect(() => {
    let live = true;
    api.listMarks(detail.id).then((m) => live && setMarks(m), () => {});
    return () => {
      live = false;
    };
  }, [detail.id]);

  // The content is set by hand, not diffed: marks rewrite it afterwards.
  useLayoutEffect(() => {
    const el = ref.current!;
    el.innerHTML = html;
    const t = document.createElement('template');
    t.innerHTML = html;
    pristine.current = t;
    for (const m of marks) {
      const r = rangeOf(t.content, m);
      if (!r) continue;
      paint(el, r[0], r[1], () => {
        const w = document.createElement('mark');
        w.className = `tl-mark tl-mark-${m.style}${m.note ? ' tl-note' : ''}`;
        w.style.setProperty('--mark', m.color);
        w.dataset.mark = String(m.id);
        if (m.note) {
          w.title = m.note;
          // The note is read out from its entry in the list under the article.
          w.setAttribute('aria-describedby', `tl-note-${m.id}`);
          w.tabIndex = 0;
        }
        return w;
      });
    }
    // Once per place asked for: marks that arrive later draw the body again.
    if (anchor && scrolledTo.current !== anchor) {
      scrolledTo.current = anchor;
      anchorElement(el, anchor)?.scrollIntoView({ block: 'start' });
    }
  }, [html, marks]);
  const scrolledTo = useRef<string | null>(null);

  const onMouseUp = () => {
    const sel = getSelection();
    const el = ref.current;
    if (!sel || sel.isCollapsed || !el || sel.rangeCount === 0) return setPick(null);
    const r = sel.getRangeAt(0);
    if (!el.contains(r.startContainer) || !el.contains(r.endContainer)) return setPick(null);
    const start = textOffset(el, r.startContainer, r.startOffset);
    const end = textOffset(el, r.endContainer, r.endOffset);
    const quote = sel.toString();
    if (end <= start || !quote.trim()) return setPick(null);
    const box = r.getBoundingClientRect();
    const host = el.getBoundingClientRect();
    setPick({ x: box.left - host.left, y: box.top - host.top, start, end, quote });
  };

  const add = async (kind: 'highlight' | 'note', color: string, note: string, at: { start: number; end: number; quote: string }) => {
    const anchor = pristine.current && anchorFor(pristine.current.content, at.start, at.end);
    if (!anchor) return;
    const m = await api.addMark({ article_id: detail.id, kind, color, style: 'marker', note, quote: at.quote, ...anchor });
    setMarks((all) => all.concat(m));
  };

  const editMark = (m: Mark) => {
    setNoteFor({ start: 0, end: 0, quote: m.quote, mark: m });
    setNoteText(m.note);
    setNoteError(null);
  };

  const onClick = (e: MouseEvent) => {
    const target = e.target as HTMLElement;
    const mark = target.closest<HTMLElement>('mark.tl-mark');
    if (mark) {
      const m = marks.find((x) => String(x.id) === mark.dataset.mark);
      if (m) editMark(m);
      return;
    }
    // The page never follows a link itself: outside addresses leave through
    // the desktop's opener, a book's own lead to its chapters, the rest stay.
    const a = target.closest<HTMLAnchorElement>('a[href]');
    if (!a) return;
    e.preventDefault();
    const to = linkTarget(a.href, detail.link);
    if (to.kind === 'outside') {
      openUrl(proxyOrigin ? unproxy(to.url, proxyOrigin) : to.url).catch((err) => onError(errorText(err)));
    } else if (to.kind === 'anchor') {
      anchorElement(ref.current!, to.anchor)?.scrollIntoView({ block: 'start' });
    } else if (to.kind === 'chapter') {
      if (to.chapter !== chapterNumber(detail.link)) onChapterLink?.(detail.feed_id, to.chapter, to.anchor);
      else if (to.anchor) anchorElement(ref.current!, to.anchor)?.scrollIntoView({ block: 'start' });
      else ref.current!.scrollIntoView({ block: 'start' });
    }
  };

  const saveNote = async () => {
    if (!noteFor) return;
    try {
      if (noteFor.mark) {
        const m = noteFor.mark;
        await api.updateMark(m.id, m.color, m.style, noteText);
        setMarks((all) => all.map((x) => (x.id === m.id ? { ...x, note: noteText } : x)));
      } else {
        await add('note', COLORS[0][0], noteText, noteFor);
      }
      setNoteFor(null);
    } catch (err) {
      // The note stays in the box, with the backend's words beside it.
      setNoteError(errorText(err));
    }
  };

  const removeMark = async (m: Mark) => {
    try {
      await api.deleteMark(m.id);
      setMarks((all) => all.filter((x) => x.id !== m.id));
      setNoteFor(null);
    } catch (err) {
      setNoteError(errorText(err));
    }
  };

  return (
    <div class="reader-body-wrap">
      <div
        ref={ref}
        class="reader-body"
        data-id={detail.id}
        onMouseUp={onMouseUp}
        onClick={onClick}
        // A middle click would open the link in a second view.
        onAuxClick={(e) => (e.target as HTMLElement).closest('a[href]') && e.preventDefault()}
        onKeyDown={(e) => {
          const mark = (e.target as HTMLElement).closest<HTMLElement>('mark.tl-note');
          const m = mark && marks.find((x) => String(x.id) === mark.dataset.mark);
          if (m && e.key === 'Enter') {
            e.preventDefault();
            editMark(m);
          }
        }}
      />
      {marks.some((m) => m.note) ? (
        <aside class="reader-notes" aria-label="本文笔记">
          <h2>笔记</h2>
          <ol>
            {marks.filter((m) => m.note).map((m) => (
              <li key={m.id}>
                <blockquote>{m.quote}</blockquote>
                <p id={`tl-note-${m.id}`} class="reader-note-text">{m.note}</p>
                <button type="button" class="link-button" aria-label={`编辑笔记：${m.quote}`} onClick={() => editMark(m)}>编辑</button>
              </li>
            ))}
          </ol>
        </aside>
      ) : null}
      {marks.length > 0 ? <MarksExportBar articleId={detail.id} count={marks.length} /> : null}
      {pick ? (
        <div class="mark-pop" style={{ left: `${pick.x}px`, top: `${pick.y - 44}px` }} role="toolbar" aria-label="标记">
          {COLORS.map(([c, name]) => (
            <button
              type="button"
              class="mark-swatch"
              style={{ background: c }}
              aria-label={`高亮：${name}`}
              title={`高亮：${name}`}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                const at = pick;
                setPick(null);
                getSelection()?.removeAllRanges();
                add('highlight', c, '', at).catch((err) => onError(errorText(err)));
              }}
            />
          ))}
          <button
            type="button"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              setNoteFor(pick);
              setNoteText('');
              setNoteError(null);
              setPick(null);
            }}
          >
            笔记
          </button>
          <button
            type="button"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              onTranslate(pick.quote);
              setPick(null);
            }}
          >
            翻译
          </button>
        </div>
      ) : null}
      {noteFor ? (
        <NoteDialog quote={noteFor.quote} text={noteText} error={noteError} onText={setNoteText}
          onSave={() => void saveNote()} onClose={() => setNoteFor(null)}
          onRemove={noteFor.mark ? () => void removeMark(noteFor.mark!) : undefined} />
      ) : null}
    </div>
  );
}

// The heading keeps to a few lines; a longer title is shown whole on demand.
function ReaderTitle({ text }: { text: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  const [whole, setWhole] = useState(false);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current!;
    const measure = () => setCut(el.scrollHeight > el.clientHeight + 1);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [text]);
  return (
    <>
      <h1 ref={ref} id="reader-title" class={`reader-title${whole ? '' : ' clamped'}`}>{text}</h1>
      {cut || whole ? (
        <button type="button" class="reader-title-toggle" aria-expanded={whole} aria-controls="reader-title"
          onClick={() => setWhole((w) => !w)}>
          {whole ? '收起标题' : '显示完整标题'}
        </button>
      ) : null}
    </>
  );
}

function NoteDialog(p: {
  quote: string; text: string; error: string | null; onText(text: string): void;
  onSave(): void; onClose(): void; onRemove?(): void;
}) {
  const modal = useModal<HTMLFormElement>(p.onClose);
  return (
    <div class="dialog-backdrop" onClick={p.onClose}>
      <form
        {...modal}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-label="笔记"
        onClick={(e) => e.stopPropagation()}
        onSubmit={(e) => {
          e.preventDefault();
          p.onSave();
        }}
      >
        <h2>笔记</h2>
        <blockquote class="note-quote">{p.quote}</blockquote>
        <textarea
          aria-label="笔记内容"
          rows={4}
          value={p.text}
          onInput={(e) => p.onText((e.target as HTMLTextAreaElement).value)}
        />
        {p.error ? <p class="error-text" role="alert">{p.error}</p> : null}
        <div class="dialog-buttons">
          {p.onRemove ? <button type="button" class="danger" onClick={p.onRemove}>删除标记</button> : null}
          <button type="button" onClick={p.onClose}>取消</button>
          <button type="submit" class="primary">保存</button>
        </div>
      </form>
    </div>
  );
}

export function Reader(p: Props) {
  const [selection, setSelection] = useState<Selection | null>(null);
  const s = p.shown;
  const Pdf = useLazy(pdfScreen, s.state === 'ready' && isPdfChapter(s.detail.link));
  if (s.state === 'none') {
    return (
      <section ref={p.box} class="reader reader-empty" aria-label="阅读">
        <p>选择一篇文章开始阅读</p>
        <p class="hint">按 ? 查看快捷键</p>
      </section>
    );
  }
  const head = s.state === 'ready' ? s.detail : s.row;
  const detail = s.state === 'ready' ? s.detail : null;
  // A book's chapter has no page of its own to fetch or open.
  const webPage = detail ? !detail.link.startsWith('ebook://') : false;
  const pdf = detail !== null && isPdfChapter(detail.link);
  return (
    <section ref={p.box} class="reader" aria-label="阅读" aria-busy={s.state === 'loading'}>
      <article class="reader-article" key={s.id}>
        <header class="reader-head">
          <div class="reader-feed">{head?.feed_title}</div>
          <ReaderTitle text={head?.title || '（无标题）'} />
          <div class="reader-byline">
            {head?.author ? <span>{head.author}</span> : null}
            {head?.published_at ? <time>{fullDate(head.published_at)}</time> : null}
          </div>
          {detail ? (
            <div class="reader-actions">
              <button type="button" aria-pressed={detail.starred} onClick={p.onStar}>
                {detail.starred ? '★ 已加星标' : '☆ 加星标'}
              </button>
              <button type="button" onClick={p.onToggleRead}>{detail.read ? '标为未读' : '标为已读'}</button>
              {webPage ? (
                <>
                  <button type="button" disabled={p.fulltextBusy || !detail.link} onClick={p.onFulltext}>
                    {p.fulltextBusy ? '正在获取全文…' : '获取全文'}
                  </button>
                  <button
                    type="button"
                    disabled={!detail.link}
                    onClick={() => openUrl(detail.link).catch((e) => p.onError(errorText(e)))}
                  >
                    打开原文
                  </button>
                </>
              ) : null}
              <ReadAloud key={detail.id} text={speechText(detail)} />
            </div>
          ) : null}
          {detail ? <ArticleAi key={detail.id} articleId={detail.id} selection={selection} onOpenSettings={p.onOpenSettings} /> : null}
          {p.fulltextError ? <p class="error-text" role="alert">{p.fulltextError}</p> : null}
        </header>
        {s.state === 'loading' ? (
          <div class="reader-loading" role="status">
            <div class="skeleton" />
            <div class="skeleton" />
            <div class="skeleton short" />
            <span class="sr-only">正在加载</span>
          </div>
        ) : s.state === 'failed' ? (
          <p class="error-text" role="alert">{s.error}</p>
        ) : pdf ? (
          Pdf ? <Pdf.PdfViewer key={s.detail.id} link={s.detail.link} pages={p.pdfPages} /> : <div class="reader-loading" role="status">正在加载 PDF 阅读器…</div>
        ) : (
          <Body key={s.detail.id} detail={s.detail} proxyOrigin={p.proxyOrigin} onError={p.onError}
            onChapterLink={p.onChapterLink} anchor={p.anchor}
            onTranslate={(text) => setSelection((old) => ({ text, seq: (old?.seq ?? 0) + 1 }))} />
        )}
      </article>
    </section>
  );
}
