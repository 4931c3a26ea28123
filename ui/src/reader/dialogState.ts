// Which of the reader's dialogs is open, and on what.
import type { FeedWithCounts, FolderWithCount } from '../api';

export type DialogState =
  | { kind: 'subscribe' }
  | { kind: 'newFolder' }
  | { kind: 'renameFolder'; folder: FolderWithCount }
  | { kind: 'removeFeed'; feed: FeedWithCounts }
  | { kind: 'deleteFolder'; folder: FolderWithCount }
  | { kind: 'help' }
  | { kind: 'importBook' }
  // A book's: its sidebar entry carries the author list_books gave it.
  | { kind: 'bookMeta' | 'bookCover' | 'newShelf' | 'removeBook'; book: FeedWithCounts & { author?: string } };
