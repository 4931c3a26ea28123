import { describe, expect, it } from 'vitest';
import { actionFor } from '../src/reader/keys';
import { clampWidth, fitPanes, viewOf } from '../src/reader/remember';

const key = (k: string, extra: Partial<{ shiftKey: boolean; ctrlKey: boolean; target: unknown }> = {}) => ({
  key: k, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, target: null, ...extra,
}) as Parameters<typeof actionFor>[0];

// Stand-ins for elements: closest() answers for the selectors the map asks about.
const el = (matches: string[]) => ({ closest: (sel: string) => (sel.split(', ').some((s) => matches.includes(s)) ? {} : null) });

describe('keyboard map', () => {
  it.each([
    ['j', 'next'], ['k', 'prev'], ['n', 'nextFeed'], ['p', 'prevFeed'], ['s', 'star'], ['m', 'toggleRead'],
    ['o', 'open'], ['Enter', 'open'], ['r', 'refresh'], ['/', 'search'], ['?', 'help'], [',', 'settings'],
    ['Escape', 'escape'], ['x', null], [' ', 'spaceDown'], ['PageDown', 'pageDown'], ['PageUp', 'pageUp'],
    ['u', 'nextUnread'], ['a', 'subscribe'], ['z', 'undo'], ['ArrowRight', 'pageNext'], ['ArrowLeft', 'pagePrev'],
  ])('%s -> %s', (k, action) => {
    expect(actionFor(key(k))).toBe(action);
  });

  it('marks all read only with Shift, and leaves keys with Ctrl to the host', () => {
    expect(actionFor(key('A', { shiftKey: true }))).toBe('markAllRead');
    expect(actionFor(key('r', { ctrlKey: true }))).toBe(null);
  });

  it('leaves typing alone, and Enter on a control to the control', () => {
    expect(actionFor(key('j', { target: el(['input']) }))).toBe(null);
    expect(actionFor(key('Escape', { target: el(['input']) }))).toBe('escape');
    expect(actionFor(key('Enter', { target: el(['button']) }))).toBe(null);
  });

  it('pages up with Shift+Space, and leaves Space on a control or player to it', () => {
    expect(actionFor(key(' ', { shiftKey: true }))).toBe('pageUp');
    for (const c of ['button', 'a', 'audio', '[role="treeitem"]']) expect(actionFor(key(' ', { target: el([c]) }))).toBe(null);
    expect(actionFor(key(' ', { target: el(['[role="listbox"]']) }))).toBe('spaceDown');
    expect([' ', 'PageDown', 'u', 'a'].map((k) => actionFor(key(k, { target: el(['textarea']) })))).toEqual([null, null, null, null]);
  });

  it('turns PDF pages with the arrows from a button, and leaves them to a tree, splitter, player or page box', () => {
    expect(actionFor(key('ArrowRight', { target: el(['button']) }))).toBe('pageNext');
    for (const c of ['[role="treeitem"]', '[role="separator"]', 'video', 'input'])
      expect(actionFor(key('ArrowLeft', { target: el([c]) }))).toBe(null);
  });
});

describe('kept view and pane widths', () => {
  it.each([
    [{ kind: 'feed', id: 4 }, { kind: 'feed', id: 4 }],
    [{ kind: 'tag', tag: '科技' }, { kind: 'tag', tag: '科技' }],
    [{ kind: 'unread', id: 3 }, { kind: 'unread' }],
    [{ kind: 'feed', id: '4' }, null],
    [{ kind: 'folder' }, null],
    [{ kind: 'elsewhere' }, null],
    ['all', null],
    [null, null],
  ])('%j is read back as %j', (stored, want) => {
    expect(viewOf(stored)).toEqual(want);
  });

  it('keeps widths within their pane\'s limits', () => {
    expect([clampWidth('sidebar', 20), clampWidth('sidebar', 300.4), clampWidth('list', 9999)]).toEqual([180, 300, 720]);
  });

  it.each([
    [1320, { sidebar: 260, list: 380 }],
    [1000, { sidebar: 260, list: 380 }],
    [900, { sidebar: 260, list: 280 }],
    [800, { sidebar: 180, list: 260 }],
    [700, { sidebar: 180, list: 260 }],
  ])('a %i px window shows the default panes as %j', (width, want) => {
    expect(fitPanes({ sidebar: 260, list: 380 }, width)).toEqual(want);
  });
});
