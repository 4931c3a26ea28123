// An AI answer's Markdown as markup: markdown-it with raw HTML off, then
// DOMPurify, since the text comes from a model that may have been fed a
// hostile article. Links get a new tab and no referrer or opener.
import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });

const purify = DOMPurify();
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export function renderMarkdown(text: string): string {
  return purify.sanitize(md.render(text), {
    // What Markdown makes, and nothing that loads or runs.
    FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'button', 'iframe', 'img'],
    FORBID_ATTR: ['style'],
  });
}
