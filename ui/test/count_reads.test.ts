import { describe, expect, it } from 'vitest';
import { countReads } from '../src/reader/countReads';

describe('countReads', () => {
  it('applies a read that nothing overlapped', () => {
    const reads = countReads();
    expect(reads.settle(reads.mark())).toBe('apply');
  });

  it('reads again after a change made during the read', () => {
    const reads = countReads();
    const mark = reads.mark();
    reads.touched();
    expect(reads.settle(mark)).toBe('again');
  });

  // The fault: a read begun after the change was shown but before its write was stored put the
  // old count back, and the write's end asked for nothing.
  it('puts off a read that began while a write was under way until the write ends', () => {
    const reads = countReads();
    const first = reads.mark();
    const ended = reads.writing();
    expect(reads.settle(first)).toBe('later');
    const during = reads.mark();
    expect(reads.settle(during)).toBe('later');
    expect(ended()).toBe(true);
    expect(ended()).toBe(false);
    expect(reads.settle(reads.mark())).toBe('apply');
  });

  it('waits for the last of overlapping writes', () => {
    const reads = countReads();
    const a = reads.writing();
    const b = reads.writing();
    expect(reads.settle(reads.mark())).toBe('later');
    expect(a()).toBe(false);
    expect(b()).toBe(true);
  });

  it('reads again when the write ended before the read did', () => {
    const reads = countReads();
    const ended = reads.writing();
    const mark = reads.mark();
    expect(ended()).toBe(false);
    expect(reads.settle(mark)).toBe('again');
  });
});
