import { describe, expect, it } from 'vitest';
import { xAccountFeedUrl } from './xBridgeApi';

describe('xAccountFeedUrl', () => {
  it.each([
    ['http://localhost:3001/', ' @NASA ', 'http://localhost:3001/?action=display&bridge=TwitterBridge&context=By+username&u=NASA&norep=on&noretweet=on&format=Atom'],
    [' http://localhost:3000// ', '@@a b&c', 'http://localhost:3000/?action=display&bridge=TwitterBridge&context=By+username&u=%40a%20b%26c&norep=on&noretweet=on&format=Atom'],
  ])('%s + %s', (base, account, want) => {
    expect(xAccountFeedUrl(base, account)).toBe(want);
  });
});
