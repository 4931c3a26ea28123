// Subscribing from the dialog: here, fetched once before it counts, or on an
// account's server, whose sync brings the feed in.
import { api } from '../api';
import { subscribeAccount } from '../accounts/api';
import type { FeedTree } from './useFeedTree';
import type { Toaster } from './useToast';

export function useSubscribe({ tree, toast, showFeed, closeDialog }: {
  tree: FeedTree; toast: Toaster; showFeed(id: number): void; closeDialog(): void;
}) {
  return async (url: string, folderId: number | null, accountId: number | null) => {
    if (accountId !== null) {
      // The account's sync brings the new feed in; "accounts-changed" reloads the tree.
      await subscribeAccount(accountId, url);
      closeDialog();
      toast.say('已在账户中订阅');
      return;
    }
    const feed = await api.addFeed(url, folderId);
    try {
      await api.refreshFeed(feed.id);
    } catch (e) {
      // Nothing readable at the address: the subscription is taken back and
      // the dialog keeps the address with the reason.
      await api.removeFeed(feed.id).catch(() => {});
      throw e;
    }
    // The new feed is open before the dialog goes, so a click made after it
    // has gone is never overridden by this selection.
    await tree.loadFeeds();
    showFeed(feed.id);
    closeDialog();
  };
}
