import { describe, expect, it } from 'vitest';
import { chapterNumber, linkTarget } from '../src/books/links';
import { bookHash } from '../src/books/api';

const CHAPTER = 'ebook://epub/ab12#c3';

describe('links inside an article', () => {
  it.each([
    ['another chapter', 'ebook://epub/ab12#c7', CHAPTER, { kind: 'chapter', chapter: 7, anchor: null }],
    ['a place in another chapter', 'ebook://epub/ab12#c0:intro', CHAPTER, { kind: 'chapter', chapter: 0, anchor: 'intro' }],
    ['an escaped place', 'ebook://epub/ab12#c1:a%20b:c', CHAPTER, { kind: 'chapter', chapter: 1, anchor: 'a b:c' }],
    ['a broken escape stays as written', 'ebook://epub/ab12#c1:100%', CHAPTER, { kind: 'chapter', chapter: 1, anchor: '100%' }],
    ['a bare fragment is a place here', 'ebook://epub/ab12#note', CHAPTER, { kind: 'anchor', anchor: 'note' }],
    ['another book', 'ebook://epub/ffff#c1', CHAPTER, { kind: 'none' }],
    ['a package file of an older import', 'ebook://epub/the-basics.xhtml#x', CHAPTER, { kind: 'none' }],
    ['outside', 'https://example.com/a', CHAPTER, { kind: 'outside', url: 'https://example.com/a' }],
    ['mail', 'mailto:a@example.com', CHAPTER, { kind: 'outside', url: 'mailto:a@example.com' }],
    ['a script', 'javascript:alert(1)', CHAPTER, { kind: 'none' }],
    ['a data page', 'data:text/html,x', CHAPTER, { kind: 'none' }],
    ['a feed article never follows book links', 'ebook://epub/ab12#c1', 'https://example.com/post', { kind: 'none' }],
    ['a feed article link', 'http://example.com/', 'https://example.com/post', { kind: 'outside', url: 'http://example.com/' }],
  ])('%s', (_name, href, article, want) => {
    expect(linkTarget(href, article)).toEqual(want);
  });

  it('reads chapter numbers and book hashes from addresses', () => {
    expect(chapterNumber(CHAPTER)).toBe(3);
    expect(chapterNumber('https://example.com/#c3x')).toBeNull();
    expect(bookHash('ebook://pdf/00ff#c0')).toBe('00ff');
    expect(bookHash('ebook://pdf/../x')).toBeNull();
  });
});
