import { describe, expect, it } from 'vitest';
import { qrPollDelay, QR_POLL_MAX_MS, QR_POLL_MS } from './localServicesApi';

describe('qrPollDelay', () => {
  it('waits the interval, doubles after each failure, and stops at the ceiling', () => {
    expect([0, 1, 2, 3, 4, 5, 50].map(qrPollDelay)).toEqual(
      [QR_POLL_MS, 5000, 10000, 20000, QR_POLL_MAX_MS, QR_POLL_MAX_MS, QR_POLL_MAX_MS]);
  });
});
