import { describe, expect, it } from 'vitest';
import { actionFor } from '../src/reader/keys';

const key = (k: string, extra: Partial<{ shiftKey: boolean; ctrlKey: boolean; target: unknown }> = {}) => ({
  key: k, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, target: null, ...extra,
}) as Parameters<typeof actionFor>[0];

// Stand-ins for elements: closest() answers for the selectors the map asks about.
const el = (matches: string[]) => ({ closest: (sel: string) => (sel.split(', ').some((s) => matches.includes(s)) ? {} : null) });

describe('keyboard map', () => {
  it.each([
    ['j', 'next'], ['k', 'prev'], ['n', 'nextFeed'], ['p', 'prevFeed'], ['s', 'star'], ['m', 'toggleRead'],
    ['o', 'open'], ['Enter', 'open'], ['r', 'refresh'], ['/', 'search'], ['?', 'help'], [',', 'settings'],
    ['Escape', 'escape'], ['x', null],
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
});
