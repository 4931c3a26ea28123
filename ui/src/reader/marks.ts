// Anchors of highlights and notes. A mark is stored as the path of child
// indexes from the article's content root to a node plus an offset in it,
// always measured on the content as the backend sent it. Marks already drawn
// change the live tree, so places are carried between the two trees as
// offsets into the whole text, which drawing does not change.

function textNodes(root: Node): Text[] {
  const out: Text[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push(n as Text);
  return out;
}

// The offset into the whole text of a (node, offset) boundary point.
export function textOffset(root: Node, node: Node, offset: number): number {
  if (node.nodeType !== Node.TEXT_NODE) {
    // A point between children: the start of the child after it, or the end of the node.
    const child = node.childNodes[offset];
    if (child) return textOffset(root, child, 0);
    let total = 0;
    for (const t of textNodes(root)) {
      if (node.contains(t) || node.compareDocumentPosition(t) & Node.DOCUMENT_POSITION_PRECEDING) total += t.data.length;
    }
    return total;
  }
  let total = 0;
  for (const t of textNodes(root)) {
    if (t === node) return total + offset;
    total += t.data.length;
  }
  return total;
}

// The text node and offset in it that hold offset `at` of the whole text.
export function pointAt(root: Node, at: number): { node: Text; offset: number } | null {
  let total = 0;
  const nodes = textNodes(root);
  for (const t of nodes) {
    if (at <= total + t.data.length) return { node: t, offset: at - total };
    total += t.data.length;
  }
  return null;
}

export function pathOf(root: Node, node: Node): string {
  const steps: number[] = [];
  for (let n: Node | null = node; n && n !== root; n = n.parentNode) {
    const parent: Node | null = n.parentNode;
    if (!parent) return '';
    steps.push(Array.prototype.indexOf.call(parent.childNodes, n));
  }
  return steps.reverse().join('/');
}

export function nodeAt(root: Node, path: string): Node | null {
  let n: Node | null = root;
  for (const step of path === '' ? [] : path.split('/')) {
    const i = Number(step);
    if (!n || !Number.isInteger(i)) return null;
    n = n.childNodes[i] ?? null;
  }
  return n;
}

export interface Anchor {
  start_path: string;
  start_offset: number;
  end_path: string;
  end_offset: number;
}

// The anchor of text offsets [start, end) on the pristine content.
export function anchorFor(pristine: Node, start: number, end: number): Anchor | null {
  const a = pointAt(pristine, start);
  const b = pointAt(pristine, end);
  if (!a || !b) return null;
  return {
    start_path: pathOf(pristine, a.node),
    start_offset: a.offset,
    end_path: pathOf(pristine, b.node),
    end_offset: b.offset,
  };
}

// Text offsets of a stored anchor; the quote finds the place when the paths
// no longer fit (the content changed since).
export function rangeOf(pristine: Node, mark: Anchor & { quote: string }): [number, number] | null {
  const s = nodeAt(pristine, mark.start_path);
  const e = nodeAt(pristine, mark.end_path);
  if (s && e && s.nodeType === Node.TEXT_NODE && e.nodeType === Node.TEXT_NODE &&
      mark.start_offset <= (s as Text).data.length && mark.end_offset <= (e as Text).data.length) {
    const start = textOffset(pristine, s, mark.start_offset);
    const end = textOffset(pristine, e, mark.end_offset);
    if (end > start) return [start, end];
  }
  if (mark.quote) {
    const at = (pristine.textContent ?? '').indexOf(mark.quote);
    if (at >= 0) return [at, at + mark.quote.length];
  }
  return null;
}

// Wraps the text in [start, end) of `root` in marks made by `make`.
export function paint(root: Node, start: number, end: number, make: () => HTMLElement): void {
  let total = 0;
  for (const t of textNodes(root)) {
    const from = total;
    total += t.data.length;
    if (total <= start || from >= end) continue;
    let node = t;
    const a = Math.max(0, start - from);
    const b = Math.min(node.data.length, end - from);
    if (a > 0) node = node.splitText(a);
    if (b - a < node.data.length) node.splitText(b - a);
    if (!node.data.trim() && node.parentElement?.closest('table, ul, ol')) continue;
    const wrap = make();
    node.parentNode!.insertBefore(wrap, node);
    wrap.appendChild(node);
  }
}
