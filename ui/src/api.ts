// Typed wrappers of the reader's commands and the records they answer with.
// Every failure rejects with the backend's own text (a string).
import { invoke, invokeUpload, type Progress } from './ipc';
import { retryWhileLocked } from './reader/retry';

export interface Feed {
  id: number;
  url: string;
  title: string;
  site_url: string;
  etag: string | null;
  last_modified: string | null;
  refresh_interval: number;
  fail_count: number;
  muted: boolean;
  last_fetched_at: number | null;
  created_at: number;
  folder_id: number | null;
  icon: string | null;
  pinned: boolean;
  parse_mode: 'summary' | 'fulltext' | 'web' | string;
  image_preview: string | null;
  media_proxy: boolean;
  sort_order: number;
  favorite: boolean;
  account_id: number | null;
  is_system: boolean;
}
export interface FeedWithCounts extends Feed {
  unread_count: number;
  total_count: number;
}
export interface FolderWithCount {
  account_id: number | null;
  id: number;
  name: string;
  created_at: number;
  pinned: boolean;
  kind: 'feed' | 'book' | string;
  unread_count: number;
}
export interface ArticleScope {
  account_id?: number | null;
  local_only?: boolean;
  feed_id?: number | null;
  folder_id?: number | null;
  tag?: string | null;
  unread?: boolean;
  starred?: boolean;
  recent?: boolean;
  since?: number | null;
  sort_asc?: boolean;
}
export interface ArticleListItem {
  id: number;
  feed_id: number;
  feed_title: string;
  title: string;
  author: string;
  published_at: number | null;
  read: boolean;
  starred: boolean;
  pinned: boolean;
  summary: string;
  image_url: string | null;
  last_read_at: number | null;
}
export interface ArticleSearchHit {
  id: number;
  feed_id: number;
  feed_title: string;
  title: string;
  author: string;
  published_at: number | null;
  read: boolean;
  starred: boolean;
  snippet: string;
  image_url: string | null;
}
export interface SearchPage<T> { rows: T[]; more: boolean }
export interface ArticleDetail {
  id: number;
  feed_id: number;
  guid: string;
  link: string;
  title: string;
  author: string;
  published_at: number | null;
  content_html: string;
  content_text: string;
  summary: string;
  read: boolean;
  starred: boolean;
  created_at: number;
  feed_title: string;
  image_url: string | null;
  last_read_at: number | null;
  fulltext_fetched: boolean;
  sanitized_html: string;
}
export interface Mark {
  id: number;
  article_id: number;
  kind: 'highlight' | 'note' | string;
  color: string;
  style: 'marker' | 'underline' | 'wavy' | string;
  note: string;
  start_path: string;
  start_offset: number;
  end_path: string;
  end_offset: number;
  quote: string;
  created_at: number;
  updated_at: number;
}
export type NewMark = Omit<Mark, 'id' | 'created_at' | 'updated_at'>;
export type RefreshOutcome =
  | { kind: 'not_modified' }
  | { kind: 'fetched'; new_articles: number }
  | { kind: 'failed'; error: string };
export interface FeedDoneEvent {
  feed_id: number;
  outcome: RefreshOutcome;
}
export interface EbookImportResult {
  feed_id: number;
  title: string;
  chapters: number;
  already: boolean;
}
export interface RefreshSummary {
  total: number;
  failed: number;
  new_articles: number;
}

export const api = {
  listFeeds: () => invoke<FeedWithCounts[]>('list_feeds'),
  addFeed: (url: string, folderId: number | null) => invoke<Feed>('add_feed', { url, folderId }),
  removeFeed: (feedId: number) => invoke<null>('remove_feed', { feedId }),
  refreshFeed: (feedId: number) => invoke<string>('refresh_feed_cmd', { feedId }),
  refreshAll: () => invoke<RefreshSummary>('refresh_all'),
  setFeedMuted: (feedId: number, muted: boolean) => invoke<null>('set_feed_muted', { feedId, muted }),
  setFeedPinned: (feedId: number, pinned: boolean) => invoke<null>('set_feed_pinned', { feedId, pinned }),
  setFeedFavorite: (feedId: number, favorite: boolean) => invoke<null>('set_feed_favorite', { feedId, favorite }),
  setFeedFolder: (feedId: number, folderId: number | null) =>
    invoke<null>('set_feed_folder', { feedId, folderId }),
  setFeedOrder: (ids: number[]) => invoke<null>('set_feed_order', { ids }),
  setFeedInterval: (feedId: number, secs: number) => invoke<null>('set_feed_interval', { feedId, secs }),
  setFeedParseMode: (feedId: number, mode: string) =>
    invoke<null>('set_feed_parse_mode', { feedId, mode }),
  setFeedImagePreview: (feedId: number, mode: string | null) =>
    invoke<null>('set_feed_image_preview', { feedId, mode }),
  setFeedMediaProxy: (feedId: number, on: boolean) => invoke<null>('set_feed_media_proxy', { feedId, on }),
  getImagePreviewDefault: () => invoke<string>('get_image_preview_default'),
  setImagePreviewDefault: (mode: string) => invoke<null>('set_image_preview_default', { mode }),
  listFolders: () => invoke<FolderWithCount[]>('list_folders'),
  createFolder: (name: string) => invoke<FolderWithCount>('create_folder', { name }),
  renameFolder: (id: number, name: string) => invoke<null>('rename_folder', { id, name }),
  deleteFolder: (id: number) => invoke<null>('delete_folder', { id }),
  setFolderPinned: (id: number, pinned: boolean) => invoke<null>('set_folder_pinned', { id, pinned }),

  listArticles: (scope: ArticleScope, limit: number, offset: number) =>
    invoke<ArticleListItem[]>('list_articles', { scope, limit, offset }),
  countScopeUnread: (scope: ArticleScope) => invoke<number>('count_scope_unread', { scope }),
  // One page of hits, and whether the page left some out.
  searchArticles: (query: string, scope: ArticleScope) =>
    invoke<SearchPage<ArticleSearchHit>>('search_articles', { query, scope, withMore: true }),
  searchTitles: (query: string, scope: ArticleScope) =>
    invoke<SearchPage<ArticleListItem>>('search_titles', { query, scope, withMore: true }),
  getSearchIndexStatus: () => invoke<{ pending: number }>('get_search_index_status'),
  getArticle: (articleId: number) => invoke<ArticleDetail>('get_article', { articleId }),
  fetchFulltext: (articleId: number) => invoke<ArticleDetail>('fetch_fulltext', { articleId }),
  setRead: (articleId: number, read: boolean) => invoke<null>('set_read', { articleId, read }),
  setStarred: (articleId: number, starred: boolean) => invoke<null>('set_starred', { articleId, starred }),
  markScopeRead: (scope: ArticleScope) =>
    retryWhileLocked(() => invoke<number | null>('mark_scope_read', { scope })),
  markFeedRead: (feedId: number) => retryWhileLocked(() => invoke<number | null>('mark_feed_read', { feedId })),
  countUnreadInRange: (feedId: number | null, sinceHours: number) =>
    invoke<number>('count_unread_in_range', { feedId, sinceHours }),

  // One of the few plain settings the generic pair serves; null when never set.
  getSetting: (key: string) => invoke<string | null>('get_setting', { key }),
  setSetting: (key: string, value: string) => invoke<null>('set_setting', { key, value }),

  importEbookFile: (path: string, folderId: number | null) =>
    invoke<EbookImportResult>('import_ebook_file', { path, folderId }),
  importEbookBytes: (name: string, dataBase64: string, folderId: number | null) =>
    invoke<EbookImportResult>('import_ebook_bytes', { name, dataBase64, folderId }),
  // The file input's pick as bytes, streamed with upload progress.
  importEbookUpload: (file: File, folderId: number | null, progress?: Progress) =>
    invokeUpload<EbookImportResult>('import_ebook_upload', { name: file.name, folderId }, file, progress),
  // The desktop shell's open dialog: the chosen path, or null when cancelled
  // (always null in the web host, whose page reads a file input instead).
  openFileDialog: (title: string, filters: { name: string; extensions: string[] }[]) =>
    invoke<string | null>('shell:dialog_open', { title, filters }),

  addMark: (mark: NewMark) => invoke<Mark>('add_mark', { mark }),
  updateMark: (id: number, color: string, style: string, note: string) =>
    invoke<null>('update_mark', { id, color, style, note }),
  listMarks: (articleId: number) => invoke<Mark[]>('list_marks', { articleId }),
  deleteMark: (id: number) => invoke<null>('delete_mark', { id }),
};

// Standard base64 of a file's bytes, for import_ebook_bytes; built in slices
// so that a large book does not overflow the argument list of fromCharCode.
export function base64Of(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += 0x8000)
    parts.push(String.fromCharCode(...bytes.subarray(at, at + 0x8000)));
  return btoa(parts.join(''));
}

// A rejection's text as the person should see it: the backend's own words
// unchanged, or the JavaScript error's message.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}
