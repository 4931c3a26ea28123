// The remote account commands and the records they answer with. The
// credential goes out in connect_account and never comes back.
import { invoke } from '../ipc';

export type AccountKind = 'fresh_rss' | 'google_reader' | 'miniflux' | 'ttrss' | 'fever';

export interface AccountView {
  id: number;
  kind: AccountKind | string;
  name: string;
  endpoint: string;
  username: string;
  last_synced_at: number | null;
  last_error: string | null;
  created_at: number;
}

export interface AccountInput {
  kind: AccountKind;
  name: string;
  endpoint: string;
  username: string;
  credential: string;
}

export interface SyncReport {
  account_id: number;
  feeds: number;
  articles: number;
  uploaded: number;
  notice: string | null;
  // Why the item pages stopped before the server's last one, when they did.
  paging?: string | null;
}

export const listAccounts = () => invoke<AccountView[]>('list_accounts');
// `id` absent: a new account; given: a new name and, when not empty, a new credential.
export const connectAccount = (input: AccountInput, id: number | null) =>
  invoke<AccountView>('connect_account', { input, id });
export const removeAccount = (id: number) => invoke<null>('remove_account', { id });
export const syncAccount = (id: number) => invoke<SyncReport>('sync_account', { id });
export const subscribeAccount = (id: number, url: string) => invoke<null>('subscribe_account', { id, url });
export const unsubscribeAccount = (id: number, feedId: number) =>
  invoke<null>('unsubscribe_account', { id, feedId });
