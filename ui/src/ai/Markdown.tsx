// An answer's text drawn as Markdown. Links leave through the desktop's
// opener (a new tab on the web host), like the article's own.
import { openUrl } from '../ipc';
import { lazy, useLazy } from '../lazy';

const renderer = lazy(() => import('./markdown'));

export function Markdown({ text, class: cls = 'ai-text' }: { text: string; class?: string }) {
  const md = useLazy(renderer);
  return (
    <div
      class={`${cls} ai-markdown`}
      // Sanitised by renderMarkdown.
      dangerouslySetInnerHTML={{ __html: md ? md.renderMarkdown(text) : '' }}
      onClick={(e) => {
        const a = (e.target as HTMLElement).closest<HTMLAnchorElement>('a[href]');
        if (!a) return;
        e.preventDefault();
        if (/^https?:/i.test(a.href)) openUrl(a.href).catch(() => {});
      }}
    />
  );
}
