// Where a link clicked inside an article leads. A book's chapters link to
// each other as "{book address}#c{n}" or "#c{n}:{anchor}" (the chapter's own
// article address, with a place in it); the page never navigates to any of
// them, nor to anything but the outside addresses the desktop opens.
export type LinkTarget =
  | { kind: 'chapter'; chapter: number; anchor: string | null }
  | { kind: 'anchor'; anchor: string }
  | { kind: 'outside'; url: string }
  | { kind: 'none' };

const decoded = (s: string) => {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
};

// `href` as the reading view's markup has it (absolute), inside the article
// whose own address is `articleLink`.
export function linkTarget(href: string, articleLink: string): LinkTarget {
  if (/^https?:\/\//i.test(href) || /^(mailto|tel):/i.test(href)) return { kind: 'outside', url: href };
  if (!articleLink.startsWith('ebook://')) return { kind: 'none' };
  const book = articleLink.split('#')[0];
  if (!href.startsWith(`${book}#`)) return { kind: 'none' };
  const fragment = href.slice(book.length + 1);
  const m = /^c(\d+)(?::([\s\S]*))?$/.exec(fragment);
  if (!m) return fragment ? { kind: 'anchor', anchor: decoded(fragment) } : { kind: 'none' };
  return { kind: 'chapter', chapter: Number(m[1]), anchor: m[2] ? decoded(m[2]) : null };
}

// The chapter number of a chapter's article address, or null.
export function chapterNumber(articleLink: string): number | null {
  const m = /#c(\d+)$/.exec(articleLink);
  return m ? Number(m[1]) : null;
}

// The element of `root` that carries anchor `name`.
export function anchorElement(root: ParentNode, name: string): Element | null {
  for (const el of root.querySelectorAll('[data-tl-anchor]')) if (el.getAttribute('data-tl-anchor') === name) return el;
  return null;
}
