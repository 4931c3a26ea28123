import { describe, expect, it } from 'vitest';
import { typedPage } from './pages';

describe('typedPage', () => {
  it.each([
    ['3', 2, 6, 3, null],
    [' 6 ', 2, 6, 6, null],
    ['9999', 2, 6, 6, '共 6 页，已转到第 6 页'],
    ['0', 4, 6, 1, '页码从 1 开始，已转到第 1 页'],
    ['-3', 4, 6, 1, '页码从 1 开始，已转到第 1 页'],
    ['2.7', 4, 6, 2, '已转到第 2 页'],
    ['', 4, 6, 4, '请输入 1 到 6 之间的页码'],
    ['1e400', 4, 6, 4, '请输入 1 到 6 之间的页码'],
    ['abc', 4, 6, 4, '请输入 1 到 6 之间的页码'],
    // A document not yet counted still has its first page.
    ['5', 1, 0, 1, '共 1 页，已转到第 1 页'],
  ])('%j on page %i of %i goes to %i', (text, current, count, page, note) => {
    expect(typedPage(text, current, count)).toEqual({ page, note });
  });
});
