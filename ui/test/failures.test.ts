import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failureTitle, keepCurrent, noteFailure, type Failures } from '../src/reader/failures';

const HEARD = 1_800_000_000;
const feed = (last_fetched_at: number | null, fail_count = 1) => ({ id: 7, last_fetched_at, fail_count });

describe('failure reasons', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(HEARD * 1000);
  });
  afterEach(() => vi.useRealTimers());

  const heard = (): Failures => noteFailure({}, 7, 'HTTP 状态异常: 500');

  it.each([
    ['the refresh it came from', feed(HEARD, 2), '最近刷新失败（连续 2 次）：HTTP 状态异常: 500'],
    // Read before the failure was recorded, the row shows no failure yet.
    ['a list read before the failure was recorded', feed(HEARD - 600, 0), '最近刷新失败：HTTP 状态异常: 500'],
    ['a later refresh, whose reason was not heard', feed(HEARD + 60, 3), '最近刷新失败（连续 3 次）'],
  ])('the mark after %s', (_, row, want) => {
    const kept = keepCurrent(heard(), [row]);
    expect(failureTitle(row, kept)).toBe(want);
  });

  it('drops the reason once the feed is gone or has refreshed without failing', () => {
    expect(keepCurrent(heard(), [])).toEqual({});
    expect(noteFailure(heard(), 7, null)).toEqual({});
  });
});
