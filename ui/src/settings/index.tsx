import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { AccountsSection } from '../accounts/AccountsSection';
import { AiProfilesSection } from './AiProfilesSection';
import { AiPromptsSection } from './AiPromptsSection';
import { BackupSection } from './BackupSection';
import { ClassifySection } from './ClassifySection';
import { ExportSection } from './ExportSection';
import { LocalServicesSection } from './LocalServicesSection';
import { MarksExportSection } from './MarksExportSection';
import { OpmlSection } from './OpmlSection';
import { ProxySection } from './ProxySection';
import { RulesSection } from './RulesSection';
import { SpeechSection } from './SpeechSection';
import { ThemeSection } from './ThemeSection';
import { UpdatesSection } from './UpdatesSection';
import { WindowSection } from './WindowSection';
import './settings.css';

// The screen's sections in order; the index at its side is read from the
// headings they render, so a section added here joins it by itself.
const SECTIONS = [
  OpmlSection, AccountsSection, ExportSection, MarksExportSection, BackupSection, RulesSection,
  ProxySection, AiProfilesSection, AiPromptsSection, ClassifySection, SpeechSection,
  LocalServicesSection, WindowSection, ThemeSection, UpdatesSection,
];

type Entry = { id: string; title: string };

function readIndex(body: HTMLElement): Entry[] {
  return [...body.querySelectorAll<HTMLElement>(':scope > section[aria-labelledby]')].flatMap((section) => {
    const id = section.getAttribute('aria-labelledby')!;
    const heading = document.getElementById(id);
    return heading ? [{ id, title: heading.textContent ?? '' }] : [];
  });
}

export function SettingsView({ onClose, section }: { onClose(): void; section?: string | null }) {
  const heading = useRef<HTMLHeadingElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const [index, setIndex] = useState<Entry[]>([]);
  // Keyboard users land on the screen, not on the gear button behind it.
  useEffect(() => heading.current?.focus(), []);
  useLayoutEffect(() => {
    const el = body.current!;
    const read = () => setIndex((old) => {
      const now = readIndex(el);
      return JSON.stringify(now) === JSON.stringify(old) ? old : now;
    });
    read();
    // Sections that draw themselves once their data has come.
    const watch = new MutationObserver(read);
    watch.observe(el, { childList: true, subtree: true });
    return () => watch.disconnect();
  }, []);

  const go = (id: string) => {
    const target = document.getElementById(id);
    if (!target) return;
    // Only the screen's own scroller moves: scrollIntoView would scroll every
    // ancestor too and push the header and the index out of the window.
    const section = target.closest('section');
    const scroller = root.current;
    if (section && scroller) {
      const header = scroller.querySelector<HTMLElement>('.settings-header')?.offsetHeight ?? 0;
      const top = section.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop - header;
      scroller.scrollTo({ top });
    }
    target.tabIndex = -1;
    target.focus({ preventScroll: true });
  };

  // Opened at a section: its place is held while the sections above it draw
  // themselves and grow, until the person scrolls or acts on their own.
  useEffect(() => {
    if (!section) return;
    const el = body.current!;
    const scroller = root.current!;
    const hold = () => document.getElementById(section) && go(section);
    const grows = new ResizeObserver(hold);
    grows.observe(el);
    const stop = () => {
      grows.disconnect();
      for (const name of ['wheel', 'pointerdown', 'keydown', 'touchstart']) scroller.removeEventListener(name, stop);
    };
    for (const name of ['wheel', 'pointerdown', 'keydown', 'touchstart']) scroller.addEventListener(name, stop);
    const t = setTimeout(stop, 3000);
    hold();
    return () => { clearTimeout(t); stop(); };
  }, [section]);

  return (
    <div class="settings" role="region" aria-labelledby="settings-title" ref={root}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && !e.defaultPrevented) {
          e.preventDefault();
          onClose();
        }
      }}>
      <header class="settings-header">
        <h1 id="settings-title" tabIndex={-1} ref={heading}>设置</h1>
        <button type="button" onClick={onClose}>返回阅读</button>
      </header>
      <div class="settings-main">
        <nav class="settings-index" aria-label="设置目录">
          <ul>
            {index.map((entry) => (
              <li key={entry.id}>
                <a href={`#${entry.id}`} onClick={(e) => {
                  e.preventDefault();
                  go(entry.id);
                }}>{entry.title}</a>
              </li>
            ))}
          </ul>
        </nav>
        <div class="settings-body" ref={body}>
          {SECTIONS.map((Section, i) => <Section key={i} />)}
        </div>
      </div>
    </div>
  );
}
