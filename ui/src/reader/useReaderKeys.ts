// The reader's keyboard model: what each key of the sheet does here, the
// paging of the reading pane (an article's screens, a PDF's pages), and the
// one listener that hands keys to the reader when no dialog or menu has them.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import type { PdfPages } from '../books/PdfViewer';
import { actionFor, type Action } from './keys';

// Moves the reader's keys lead to; the reader hands in its own.
export interface ReaderCommands {
  next(): void;
  prev(): void;
  nextFeed(): void;
  prevFeed(): void;
  nextUnread(): void;
  // Space past the end of what is open: a book's next chapter, else the next unread article.
  readOn(): void;
  star(): void;
  toggleRead(): void;
  open(): void;
  refresh(): void;
  search(): void;
  markAllRead(): void;
  subscribe(): void;
  undo(): void;
  help(): void;
  settings(): void;
  // Esc: the menu, else the reader's dialog, else the search box gives the focus back.
  escape(): void;
  // Esc or "," while the settings screen is up.
  closeSettings(): void;
}

// Part of a line of text stays on screen from one page to the next.
const PAGE_OVERLAP = 48;
const MIN_PAGE = 40;

export function useReaderKeys({ box, articleShown, settingsOpen, commands }: {
  // The scrolling reading pane.
  box: RefObject<HTMLDivElement>;
  articleShown: boolean;
  settingsOpen: RefObject<boolean>;
  commands: ReaderCommands;
}) {
  // The PDF on screen, while there is one: its pages turn under the paging keys.
  const pdf = useRef<PdfPages | null>(null);

  // Pages the article; past a PDF page's end its next page follows. Space at
  // the article's end (a PDF's last page) reads on (ReaderCommands.readOn).
  const page = (down: boolean, space: boolean) => {
    const el = box.current;
    if (!el) return;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    const pages = pdf.current;
    if (pages) {
      const sheet = pages.sheet();
      const atTop = !sheet || sheet.getBoundingClientRect().top >= el.getBoundingClientRect().top - 2;
      if (down ? atEnd && pages.turn(1) : atTop && pages.turn(-1, true)) return;
    }
    if (down && space && (atEnd || !articleShown)) return commands.readOn();
    el.scrollBy({ top: (down ? 1 : -1) * Math.max(MIN_PAGE, el.clientHeight - PAGE_OVERLAP) });
  };

  const run = (a: Action) => {
    switch (a) {
      case 'next': return commands.next();
      case 'prev': return commands.prev();
      case 'nextFeed': return commands.nextFeed();
      case 'prevFeed': return commands.prevFeed();
      case 'star': return commands.star();
      case 'toggleRead': return commands.toggleRead();
      case 'open': return commands.open();
      case 'refresh': return commands.refresh();
      case 'search': return commands.search();
      case 'markAllRead': return commands.markAllRead();
      case 'nextUnread': return commands.nextUnread();
      case 'spaceDown': return page(true, true);
      case 'pageDown': return page(true, false);
      case 'pageUp': return page(false, false);
      case 'pageNext': return void pdf.current?.turn(1);
      case 'pagePrev': return void pdf.current?.turn(-1);
      case 'subscribe': return commands.subscribe();
      case 'undo': return commands.undo();
      case 'help': return commands.help();
      case 'settings': return commands.settings();
      case 'escape': return commands.escape();
    }
  };
  const latest = useRef({ run, closeSettings: commands.closeSettings });
  latest.current = { run, closeSettings: commands.closeSettings };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const a = actionFor(e);
      if (!a) return;
      // The arrows turn a PDF's pages; elsewhere they keep their own use.
      if ((a === 'pageNext' || a === 'pagePrev') && !pdf.current) return;
      // Open dialogs and the settings view keep their keys; with the focus
      // outside the settings (after a click on their text) Esc and "," still
      // lead back to the reader.
      const covered = document.querySelector('.dialog, .menu') !== null;
      if (settingsOpen.current && !covered) {
        if (a !== 'escape' && a !== 'settings') return;
        e.preventDefault();
        latest.current.closeSettings();
        return;
      }
      if (a !== 'escape' && (covered || settingsOpen.current)) return;
      e.preventDefault();
      latest.current.run(a);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return { pdf };
}
