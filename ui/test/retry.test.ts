import { describe, expect, it } from 'vitest';
import { retryWhileLocked } from '../src/reader/retry';

const LOCKED = '数据库错误: database is locked';

// An attempt that fails with the given reasons in turn, then answers 7.
function attempts(failures: unknown[]) {
  let calls = 0;
  return {
    run: async () => {
      const failure = failures[calls++];
      if (failure !== undefined) throw failure;
      return 7;
    },
    calls: () => calls,
  };
}

describe('retryWhileLocked', () => {
  it.each([
    { name: 'succeeds at once', failures: [], answer: 7, calls: 1, waits: [] },
    { name: 'gets past two locks', failures: [LOCKED, new Error(LOCKED)], answer: 7, calls: 3, waits: [250, 500] },
    { name: 'gives up after three locked attempts', failures: [LOCKED, LOCKED, LOCKED], answer: LOCKED, calls: 3, waits: [250, 500] },
    { name: 'never repeats another failure', failures: ['数据库错误: disk I/O error'], answer: '数据库错误: disk I/O error', calls: 1, waits: [] },
  ])('$name', async ({ failures, answer, calls, waits }) => {
    const attempt = attempts(failures);
    const slept: number[] = [];
    const got = await retryWhileLocked(attempt.run, async (ms) => void slept.push(ms)).catch((e) => e);
    expect(got).toEqual(answer);
    expect(attempt.calls()).toBe(calls);
    expect(slept).toEqual(waits);
  });
});
