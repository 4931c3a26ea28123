import { describe, expect, it } from 'vitest';
import { assumedAddress } from './Dialogs';

describe('assumedAddress', () => {
  it('puts https in front only when no scheme starts the text', () => {
    const cases: [string, string | null][] = [
      [' example.com/rss ', 'https://example.com/rss'],
      ['example.com/?u=https://x', 'https://example.com/?u=https://x'],
      ['localhost:8080/feed.xml', 'https://localhost:8080/feed.xml'],
      ['HTTP://example.com/rss', null],
      ['feed:example.com/rss', null],
      ['', null],
    ];
    for (const [typed, address] of cases) expect(assumedAddress(typed), typed).toBe(address);
  });
});
