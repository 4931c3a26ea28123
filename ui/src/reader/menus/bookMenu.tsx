// A book's menu on the bookshelf and the dialogs it opens. A book is no web
// feed: nothing here refreshes, fetches or opens an address; it offers what
// the book commands do (title and author, cover, bookshelf folder, delete).
import { useRef, useState } from 'preact/hooks';
import { api, base64Of, errorText, type FeedWithCounts, type FolderWithCount } from '../../api';
import { bookApi, type BookListItem } from '../../books/api';
import { ConfirmDialog, Dialog, NameDialog, useAction, type MenuEntry } from '../Dialogs';

type BookDialog =
  | { kind: 'meta'; book: FeedWithCounts }
  | { kind: 'cover'; book: FeedWithCounts }
  | { kind: 'newShelf'; book: FeedWithCounts }
  | { kind: 'remove'; book: FeedWithCounts };

interface Options {
  books: BookListItem[];
  folders: FolderWithCount[];
  // The feeds, books and the open list read again after a change.
  reload(): Promise<void>;
  onRemoved(bookId: number): void;
  say(text: string, error?: boolean): void;
}

export function useBookMenu(o: Options) {
  const [dialog, setDialog] = useState<BookDialog | null>(null);
  const close = () => setDialog(null);
  const act = (p: Promise<unknown>) => p.then(() => o.reload(), (e) => o.say(errorText(e), true));
  const authorOf = (id: number) => o.books.find((b) => b.id === id)?.author ?? '';

  const entries = (book: FeedWithCounts): MenuEntry[] => [
    { label: '编辑书名和作者…', run: () => setDialog({ kind: 'meta', book }) },
    { label: '更换封面…', run: () => setDialog({ kind: 'cover', book }) },
    { label: '书架文件夹', heading: true },
    { label: '（不放入文件夹）', checked: book.folder_id === null, run: () => act(api.setFeedFolder(book.id, null)) },
    ...o.folders.filter((d) => d.kind === 'book' && d.account_id === null).map((d) => ({
      label: d.name, checked: book.folder_id === d.id, run: () => act(api.setFeedFolder(book.id, d.id)),
    })),
    { label: '新建书架文件夹…', run: () => setDialog({ kind: 'newShelf', book }) },
    { label: '', heading: true },
    { label: '删除图书…', danger: true, run: () => setDialog({ kind: 'remove', book }) },
  ];

  const shown = dialog === null ? null
    : dialog.kind === 'meta' ? (
      <BookMetaDialog title={dialog.book.title} author={authorOf(dialog.book.id)} onClose={close}
        onSave={async (title, author) => {
          await bookApi.updateBookMeta(dialog.book.id, title, author);
          close();
          await o.reload();
        }} />
    ) : dialog.kind === 'cover' ? (
      <CoverDialog book={dialog.book} onClose={close}
        onPick={async (bytes) => {
          await bookApi.setBookCover(dialog.book.id, base64Of(bytes));
          close();
          o.say('封面已更换');
          await o.reload();
        }} />
    ) : dialog.kind === 'newShelf' ? (
      <NameDialog label="新建书架文件夹" initial="" onClose={close}
        onSave={async (name) => {
          const folder = await bookApi.createBookFolder(name);
          await api.setFeedFolder(dialog.book.id, folder.id);
          close();
          await o.reload();
        }} />
    ) : (
      <ConfirmDialog label="删除图书" action="删除" onClose={close}
        text={`删除《${dialog.book.title}》及其全部章节、笔记和书中文件？`}
        onConfirm={async () => {
          await api.removeFeed(dialog.book.id);
          close();
          o.onRemoved(dialog.book.id);
          await o.reload();
        }} />
    );
  return { entries, dialog: shown };
}

function BookMetaDialog(p: {
  title: string; author: string; onSave(title: string, author: string): Promise<void>; onClose(): void;
}) {
  const [title, setTitle] = useState(p.title);
  const [author, setAuthor] = useState(p.author);
  const { busy, error, run } = useAction(() => p.onSave(title, author));
  return (
    <Dialog label="编辑书名和作者" onClose={p.onClose} onSubmit={() => void run()}>
      <label class="field">
        <span>书名</span>
        <input type="text" name="title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>作者</span>
        <input type="text" name="author" value={author} onInput={(e) => setAuthor((e.target as HTMLInputElement).value)} />
      </label>
      <p class="dialog-hint">书名留空则保持不变；作者留空则清除。</p>
      {error ? <p class="error-text" role="alert">{error}</p> : null}
      <div class="dialog-buttons">
        <button type="button" onClick={p.onClose}>取消</button>
        <button type="submit" class="primary" disabled={busy}>保存</button>
      </div>
    </Dialog>
  );
}

// The picture comes from a file input in both hosts: the desktop's web view
// shows its own file chooser for it.
function CoverDialog(p: { book: FeedWithCounts; onPick(bytes: Uint8Array): Promise<void>; onClose(): void }) {
  const input = useRef<HTMLInputElement>(null);
  const file = useRef<File | null>(null);
  const { busy, error, run } = useAction(async () => {
    if (file.current) await p.onPick(new Uint8Array(await file.current.arrayBuffer()));
  });
  return (
    <Dialog label="更换封面" onClose={p.onClose}>
      <div class="cover-now">
        {p.book.icon ? <img src={p.book.icon} alt="当前封面" width={48} /> : <span class="dialog-hint">还没有封面</span>}
        <span>{p.book.title}</span>
      </div>
      <p class="dialog-hint">选择一张 JPEG、PNG、GIF 或 WebP 图片。</p>
      {busy ? <p role="status">正在保存封面…</p> : null}
      {error ? <p class="error-text" role="alert">{error}</p> : null}
      <div class="dialog-buttons">
        <button type="button" onClick={p.onClose}>取消</button>
        <button type="button" class="primary" disabled={busy} onClick={() => input.current?.click()}>选择图片…</button>
      </div>
      <input ref={input} type="file" hidden accept="image/*" aria-label="封面图片"
        onChange={(e) => {
          const el = e.currentTarget as HTMLInputElement;
          file.current = el.files?.[0] ?? null;
          el.value = '';
          if (file.current) void run();
        }} />
    </Dialog>
  );
}
