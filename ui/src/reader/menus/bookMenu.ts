// The context menu of a book on the shelf. A book is no web feed: nothing here
// refreshes, fetches or opens an address; it offers what the book commands do
// (title and author, cover, bookshelf folder, delete).
import { api, type FeedWithCounts } from '../../api';
import type { MenuEntry } from './Menu';
import type { MenuContext } from './context';

export const bookMenu = (book: FeedWithCounts, ctx: MenuContext): MenuEntry[] => [
  { label: '编辑书名和作者…', run: () => ctx.openDialog({ kind: 'bookMeta', book }) },
  { label: '更换封面…', run: () => ctx.openDialog({ kind: 'bookCover', book }) },
  { label: '书架文件夹', heading: true },
  { label: '（不放入文件夹）', checked: book.folder_id === null, run: () => ctx.act(api.setFeedFolder(book.id, null)) },
  ...ctx.folders.filter((d) => d.kind === 'book' && d.account_id === null).map((d) => ({
    label: d.name, checked: book.folder_id === d.id, run: () => ctx.act(api.setFeedFolder(book.id, d.id)),
  })),
  { label: '新建书架文件夹…', run: () => ctx.openDialog({ kind: 'newShelf', book }) },
  { label: '', heading: true },
  { label: '删除图书…', danger: true, run: () => ctx.openDialog({ kind: 'removeBook', book }) },
];
