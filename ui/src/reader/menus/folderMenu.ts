// The context menu of a folder in the sidebar (feed folders and shelves).
import { api, type FolderWithCount } from '../../api';
import type { MenuEntry } from './Menu';
import type { MenuContext } from './context';

export const folderMenu = (d: FolderWithCount, ctx: MenuContext): MenuEntry[] => [
  { label: '全部标为已读', run: () => ctx.markAllRead({ folder_id: d.id }) },
  { label: d.pinned ? '取消置顶' : '置顶', run: () => ctx.act(api.setFolderPinned(d.id, !d.pinned)) },
  // An account's folders are its server's.
  ...(d.account_id !== null ? [] : [
    { label: '重命名…', run: () => ctx.openDialog({ kind: 'renameFolder', folder: d }) },
    { label: '删除文件夹…', danger: true, run: () => ctx.openDialog({ kind: 'deleteFolder', folder: d }) },
  ]),
];
