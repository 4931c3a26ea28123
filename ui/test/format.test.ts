import { describe, expect, it } from 'vitest';
import { relativeDate } from '../src/reader/format';

describe('relativeDate', () => {
  // Local noon of 2026-06-15, so days do not depend on the zone the test runs in.
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const at = (d: Date) => Math.floor(d.getTime() / 1000);
  const ago = (s: number) => Math.floor(now / 1000) - s;
  it.each([
    [null, ''],
    [ago(5), '刚刚'],
    [ago(-60), '刚刚'],
    [ago(59 * 60), '59 分钟前'],
    [ago(3600 * 5), '5 小时前'],
    [at(new Date(2026, 5, 14, 8, 5)), '昨天 08:05'],
    [at(new Date(2026, 5, 12, 20, 0)), '3 天前'],
    [at(new Date(2026, 0, 2, 9, 0)), '1月2日'],
    [at(new Date(2024, 11, 31, 9, 0)), '2024年12月31日'],
    [ago(-86400 * 3), '6月18日'],
  ])('%s -> %s', (unix, text) => {
    expect(relativeDate(unix, now)).toBe(text);
  });
});
