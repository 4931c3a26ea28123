// The reader's dialogs: the open one, by its state, with the steps it runs.
import { api, type EbookImportResult, type FolderWithCount } from '../api';
import type { AccountView } from '../accounts/api';
import {
  BOOK_TYPES, ConfirmDialog, ImportBookDialog, KeySheet, NameDialog, SubscribeDialog,
} from './Dialogs';
import type { DialogState } from './dialogState';
import { BookDialogs, isBookDialog } from '../books/BookDialogs';

export function ReaderDialogs({ dialog, folders, accounts, desktop, onSubscribe, onChanged, onGone, onImported, onClose }: {
  dialog: DialogState | null;
  folders: FolderWithCount[];
  accounts: AccountView[];
  desktop: boolean;
  onSubscribe(url: string, folderId: number | null, accountId: number | null): Promise<void>;
  // The tree changed: it is read again.
  onChanged(): Promise<void>;
  // A feed or folder was deleted: a view of it gives way.
  onGone(what: { kind: 'feed' | 'folder'; id: number }): void;
  onImported(r: EbookImportResult): void;
  onClose(): void;
}) {
  if (isBookDialog(dialog))
    return <BookDialogs dialog={dialog} onChanged={onChanged} onGone={(id) => onGone({ kind: 'feed', id })} onClose={onClose} />;
  switch (dialog?.kind) {
    case 'subscribe':
      return <SubscribeDialog folders={folders} accounts={accounts} onSubscribe={onSubscribe} onClose={onClose} />;
    case 'newFolder':
      return (
        <NameDialog label="新建文件夹" initial="" onClose={onClose}
          onSave={async (name) => { await api.createFolder(name); onClose(); await onChanged(); }} />
      );
    case 'renameFolder':
      return (
        <NameDialog label="重命名文件夹" initial={dialog.folder.name} onClose={onClose}
          onSave={async (name) => { await api.renameFolder(dialog.folder.id, name); onClose(); await onChanged(); }} />
      );
    case 'removeFeed':
      return (
        <ConfirmDialog label="删除订阅" action="删除" onClose={onClose}
          text={dialog.feed.account_id !== null
            ? `在账户的服务器上取消订阅“${dialog.feed.title || dialog.feed.url}”，并删除本机的全部文章？`
            : `删除“${dialog.feed.title || dialog.feed.url}”及其全部文章？`}
          onConfirm={async () => {
            await api.removeFeed(dialog.feed.id);
            onClose();
            onGone({ kind: 'feed', id: dialog.feed.id });
            await onChanged();
          }} />
      );
    case 'deleteFolder':
      return (
        <ConfirmDialog label="删除文件夹" action="删除" onClose={onClose}
          text={`删除文件夹“${dialog.folder.name}”？其中的订阅源会保留。`}
          onConfirm={async () => {
            await api.deleteFolder(dialog.folder.id);
            onClose();
            onGone({ kind: 'folder', id: dialog.folder.id });
            await onChanged();
          }} />
      );
    case 'importBook':
      return (
        <ImportBookDialog
          desktop={desktop}
          folders={folders}
          importFile={api.importEbookFile}
          importUpload={api.importEbookUpload}
          pickPath={() => api.openFileDialog('导入电子书', [{ name: '电子书', extensions: BOOK_TYPES }])}
          onImported={onImported}
          onClose={onClose} />
      );
    case 'help':
      return <KeySheet onClose={onClose} />;
    default:
      return null;
  }
}
