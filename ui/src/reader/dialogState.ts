// Which of the reader's dialogs is open, and on what.
import type { FeedWithCounts, FolderWithCount } from '../api';

export type DialogState =
  | { kind: 'subscribe' }
  | { kind: 'newFolder' }
  | { kind: 'renameFolder'; folder: FolderWithCount }
  | { kind: 'removeFeed'; feed: FeedWithCounts }
  | { kind: 'deleteFolder'; folder: FolderWithCount }
  | { kind: 'help' }
  | { kind: 'importBook' };
