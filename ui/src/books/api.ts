// The bookshelf's commands and the record they list books with.
import type { FeedWithCounts, FolderWithCount } from '../api';
import { invoke } from '../ipc';

// A book: its feed's columns and counts, and the author of its chapters.
export interface BookListItem extends FeedWithCounts {
  author: string;
}

export const bookApi = {
  listBooks: () => invoke<BookListItem[]>('list_books'),
  updateBookMeta: (feedId: number, title: string, author: string) =>
    invoke<null>('update_book_meta', { feedId, title, author }),
  setBookCover: (feedId: number, dataBase64: string) => invoke<null>('set_book_cover', { feedId, dataBase64 }),
  createBookFolder: (name: string) => invoke<FolderWithCount>('create_book_folder', { name }),
};

// The book's hash, from its address "ebook://{format}/{hash}" (or a chapter's,
// which adds "#c{n}").
export function bookHash(url: string): string | null {
  const m = /^ebook:\/\/[a-z0-9]+\/([0-9a-f]+)(?:#.*)?$/.exec(url);
  return m ? m[1] : null;
}

export const isPdfChapter = (link: string) => link.startsWith('ebook://pdf/') && bookHash(link) !== null;
