// The dialogs of a book's menu: its title and author, its cover, a new
// bookshelf folder to move it into, and deleting it.
import { useRef, useState } from 'preact/hooks';
import { api, base64Of, type FeedWithCounts } from '../api';
import { ConfirmDialog, Dialog, NameDialog, useAction } from '../reader/Dialogs';
import type { DialogState } from '../reader/dialogState';
import { bookApi } from './api';

export type BookDialogState = Extract<DialogState, { book: unknown }>;
export const isBookDialog = (d: DialogState | null): d is BookDialogState => d !== null && 'book' in d;

export function BookDialogs({ dialog, onChanged, onGone, onClose }: {
  dialog: BookDialogState;
  // The tree changed: it is read again.
  onChanged(): Promise<void>;
  onGone(bookId: number): void;
  onClose(): void;
}) {
  const { book } = dialog;
  const done = async () => {
    onClose();
    await onChanged();
  };
  switch (dialog.kind) {
    case 'bookMeta':
      return (
        <BookMetaDialog title={book.title} author={book.author ?? ''} onClose={onClose}
          onSave={async (title, author) => {
            await bookApi.updateBookMeta(book.id, title, author);
            await done();
          }} />
      );
    case 'bookCover':
      return (
        <CoverDialog book={book} onClose={onClose}
          onPick={async (bytes) => {
            await bookApi.setBookCover(book.id, base64Of(bytes));
            await done();
          }} />
      );
    case 'newShelf':
      return (
        <NameDialog label="新建书架文件夹" initial="" onClose={onClose}
          onSave={async (name) => {
            const folder = await bookApi.createBookFolder(name);
            await api.setFeedFolder(book.id, folder.id);
            await done();
          }} />
      );
    case 'removeBook':
      return (
        <ConfirmDialog label="删除图书" action="删除" onClose={onClose}
          text={`删除《${book.title}》及其全部章节、笔记和书中文件？`}
          onConfirm={async () => {
            await api.removeFeed(book.id);
            onGone(book.id);
            await done();
          }} />
      );
  }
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
