// The highlights-and-notes export, shared by the reader (one article) and the
// settings (starred or all). The desktop host writes the file where its save
// dialog says; a page is never handed a path, so the web host asks for the
// same bytes in base64 and lets the browser download them.
import { invoke } from '../ipc';
import { isDesktop, saveDialog } from '../settings/api';

export type MarksFormat = 'md' | 'html';
export type MarksScope = { scope: 'all' | 'starred' } | { scope: 'article'; articleId: number };

export interface MarksExportResult { files: number; marks: number; path: string }
export interface MarksExportPreview { files: number; marks: number; filename: string; data_base64: string }

const args = (s: MarksScope, format: MarksFormat) =>
  ({ scope: s.scope, articleId: s.scope === 'article' ? s.articleId : null, format });

export const exportMarks = (s: MarksScope, format: MarksFormat, path: string) =>
  invoke<MarksExportResult>('export_marks', { ...args(s, format), path });
export const prepareMarksExport = (s: MarksScope, format: MarksFormat) =>
  invoke<MarksExportPreview>('prepare_marks_export', args(s, format));

// The name the backend gives the file: one document, or a ZIP of them.
export function marksFileName(s: MarksScope, format: MarksFormat): string {
  return s.scope === 'article' ? `Tessaloom-notes-${s.articleId}.${format}` : `Tessaloom-notes.${format}.zip`;
}

export interface MarksExportHost {
  // The chosen path, or null: cancelled on the desktop, always in a page.
  saveDialog(defaultName: string, extension: string): Promise<string | null>;
  isDesktop(): Promise<boolean>;
  exportTo(path: string): Promise<MarksExportResult>;
  prepare(): Promise<MarksExportPreview>;
  download(bytes: Uint8Array, fileName: string): void;
}

// Resolves with the message to show, or null when the dialog was cancelled.
export async function runMarksExport(host: MarksExportHost, s: MarksScope, format: MarksFormat): Promise<string | null> {
  const name = marksFileName(s, format);
  const path = await host.saveDialog(name, s.scope === 'article' ? format : 'zip');
  if (path !== null) {
    const done = await host.exportTo(path);
    return `已导出 ${done.files} 篇文章的 ${done.marks} 条标记到 ${done.path}`;
  }
  if (await host.isDesktop()) return null;
  const preview = await host.prepare();
  host.download(fromBase64(preview.data_base64), preview.filename);
  return `已下载 ${preview.filename}（${preview.files} 篇文章，${preview.marks} 条标记）`;
}

export function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

const TYPES: Record<string, string> = {
  md: 'text/markdown;charset=utf-8',
  html: 'text/html;charset=utf-8',
  zip: 'application/zip',
};

// Saves what `href` (a blob, or an address of this origin) holds as `fileName`.
export function downloadFrom(href: string, fileName: string): void {
  const a = document.createElement('a');
  a.href = href;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
}

export function downloadBytes(bytes: Uint8Array, fileName: string): void {
  const type = TYPES[fileName.slice(fileName.lastIndexOf('.') + 1)] ?? 'application/octet-stream';
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
  downloadFrom(url, fileName);
  // The download reads the blob after this task ends.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// The host the screens use: the shell's dialog and the backend's commands.
export function shellHost(s: MarksScope, format: MarksFormat): MarksExportHost {
  return {
    saveDialog: (defaultName, extension) =>
      saveDialog('导出笔记', defaultName, [{ name: extension === 'zip' ? 'ZIP' : extension.toUpperCase(), extensions: [extension] }]),
    isDesktop,
    exportTo: (path) => exportMarks(s, format, path),
    prepare: () => prepareMarksExport(s, format),
    download: downloadBytes,
  };
}
