// The RSS-Bridge commands: deployment with the X client, and the X login
// (stored or not, save or clear, check through the bridge).
import { invoke } from '../ipc';

export const xBridge = {
  deploy: () => invoke<string>('deploy_rssbridge'),
  hasLogin: () => invoke<boolean>('get_x_auth'),
  setLogin: (authToken: string, ct0: string) => invoke<string>('set_x_auth', { authToken, ct0 }),
  testLogin: () => invoke<string>('test_x_auth'),
};

export const BRIDGE_FALLBACK_BASE = 'http://localhost:3000';

// The bridge's Atom feed of one X account; "@name" and "name" are the same account.
export function xAccountFeedUrl(base: string, account: string): string {
  const root = base.trim().replace(/\/+$/, '');
  const name = account.trim().replace(/^@/, '');
  return `${root}/?action=display&bridge=TwitterBridge&context=By+username&u=${encodeURIComponent(name)}`
    + '&norep=on&noretweet=on&format=Atom';
}
