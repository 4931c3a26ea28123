// What the settings forms send: pure functions, so the rules of each form
// are checked without a backend.
import type { OpmlImportResult, ProxyInfo, ProxyMode, RuleArgs } from './api';

export const RULE_FIELDS: [string, string][] = [
  ['title', '标题'],
  ['content', '正文'],
  ['author', '作者'],
  ['feed', '订阅源名称'],
  ['tag', 'AI 标签'],
];
export const RULE_MATCH_TYPES: [string, string][] = [
  ['contains', '包含'],
  ['keywords', '任一关键词（英文逗号分隔）'],
  ['regex', '正则表达式'],
];
export const RULE_ACTIONS: [string, string][] = [
  ['mark_read', '标为已读'],
  ['star', '加星标'],
  ['mute_feed', '静音订阅源'],
  ['pin', '置顶'],
];

// A stored row may hold a text the form never offers: show it as it is.
export function label(table: [string, string][], value: string): string {
  return table.find(([v]) => v === value)?.[1] ?? value;
}

export type RuleForm = {
  field: string;
  matchType: string;
  pattern: string;
  action: string;
  priority: string;
};

export const PRIORITY_ERROR = '优先级必须是整数';

// The pattern travels exactly as typed: blanks can be part of what a rule
// matches, and the backend judges whether it compiles.
export function ruleArgs(form: RuleForm): RuleArgs | { error: string } {
  const text = form.priority.trim();
  let priority = 0;
  if (text !== '') {
    if (!/^[+-]?\d+$/.test(text)) return { error: PRIORITY_ERROR };
    priority = Number(text);
    if (!Number.isSafeInteger(priority)) return { error: PRIORITY_ERROR };
  }
  return {
    field: form.field,
    matchType: form.matchType,
    pattern: form.pattern,
    action: form.action,
    priority,
  };
}

// What set_proxy stores: the trimmed text, or null to clear it.
export function proxyUrlArg(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

// The proxy a test goes through: the typed one in manual mode, otherwise the
// one in effect; null when there is nothing to test.
export function proxyTestTarget(mode: ProxyMode, typed: string, info: ProxyInfo | null): string | null {
  const target = mode === 'manual' ? typed.trim() : (info?.effective ?? '').trim();
  return target === '' ? null : target;
}

export function importSummary(result: OpmlImportResult): string {
  let text = `已导入 ${result.added} 个订阅`;
  if (result.skipped_existing > 0) text += `，跳过 ${result.skipped_existing} 个已订阅`;
  if (result.failed.length > 0) text += `，${result.failed.length} 个失败`;
  return text;
}

export const OPML_FILE_NAME = 'tessaloom-subscriptions.opml';

export type ExportHost = {
  desktop: boolean;
  saveDialog(defaultPath: string): Promise<string | null>;
  exportTo(path: string): Promise<number>;
  exportText(): Promise<{ text: string; count: number }>;
  download(text: string, fileName: string): void;
};

// The desktop host writes the file where its save dialog says; a page cannot
// be handed a path, so the web host downloads the text instead. Resolves
// with the message to show, or null when the dialog was cancelled.
export async function exportSubscriptions(host: ExportHost): Promise<string | null> {
  if (host.desktop) {
    const path = await host.saveDialog(OPML_FILE_NAME);
    if (path === null) return null;
    return `已导出 ${await host.exportTo(path)} 个订阅到 ${path}`;
  }
  const { text, count } = await host.exportText();
  host.download(text, OPML_FILE_NAME);
  return `已导出 ${count} 个订阅`;
}
