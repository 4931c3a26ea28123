// The backend commands behind the settings screens, with the JSON keys and
// reply shapes they answer with.
import { invoke, host } from '../ipc';

export type Rule = {
  id: number;
  field: string;
  match_type: string;
  pattern: string;
  action: string;
  enabled: boolean;
  priority: number;
  created_at: number;
};

export type RuleArgs = {
  field: string;
  matchType: string;
  pattern: string;
  action: string;
  priority: number;
};

export type ProxyMode = 'auto' | 'manual' | 'off';

export type ProxyInfo = {
  mode: ProxyMode;
  manual_url: string | null;
  detected: string | null;
  effective: string | null;
};

export type OpmlImportResult = {
  added: number;
  skipped_existing: number;
  failed: [string, string][];
};

export type FileFilter = { name: string; extensions: string[] };

export const listRules = () => invoke<Rule[]>('list_rules');
export const addRule = (args: RuleArgs) => invoke<Rule>('add_rule', args);
export const setRuleEnabled = (ruleId: number, enabled: boolean) =>
  invoke<null>('set_rule_enabled', { ruleId, enabled });
export const deleteRule = (ruleId: number) => invoke<null>('delete_rule', { ruleId });

export const getProxy = () => invoke<ProxyInfo>('get_proxy');
export const setProxyMode = (mode: ProxyMode) => invoke<null>('set_proxy_mode', { mode });
export const setProxy = (url: string | null) => invoke<null>('set_proxy', { url });
export const testProxy = (url: string) => invoke<number>('test_proxy', { url });

export const getCloseToTray = () => invoke<boolean>('get_close_to_tray');
export const setCloseToTray = (enabled: boolean) => invoke<null>('set_close_to_tray', { enabled });

export const importOpml = (text: string, honorOpmlFolders: boolean) =>
  invoke<OpmlImportResult>('import_opml', { text, folderId: null, honorOpmlFolders });
export const exportOpml = () => invoke<{ text: string; count: number }>('export_opml');
export const exportOpmlTo = (path: string) => invoke<number>('export_opml_to', { path });
export const exportArticles = (scope: 'all' | 'starred', format: 'markdown' | 'html', path: string) =>
  invoke<{ files: number; path: string }>('export_articles', { scope, feedId: null, format, path });
// The web host's way: the archive as a download the page takes once.
export const offerArticlesExport = (scope: 'all' | 'starred', format: 'markdown' | 'html') =>
  invoke<{ files: number; address: string; name: string }>('offer_articles_export', { scope, feedId: null, format });

// The shell's save dialog: the chosen path, or null when cancelled (always
// null in the web host, where a page cannot be handed a path).
export const saveDialog = (title: string, defaultPath: string, filters: FileFilter[]) =>
  invoke<string | null>('shell:dialog_save', { title, defaultPath, filters });

// The shell's open dialog, answered with the chosen file's text: a page in
// the desktop web view cannot read what a file input picked. Null when
// cancelled (and always in the web host).
export const openTextDialog = (title: string, filters: FileFilter[]) =>
  invoke<{ path: string; text: string } | null>('shell:dialog_open_text', { title, filters });

export const isDesktop = async () => (await host()) !== 'web';

// Rejections carry the backend's own text; anything else is shown as it reads.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
