// The classification commands and events: labels, tag counts, the run with
// its progress and end. Failures reject with the backend's own text.
import { invoke, listen } from '../ipc';

export type TagCount = { tag: string; count: number };
export type ClassifyConfig = { labels: string[]; auto: boolean };
export type ClassifyProgress = { done: number; total: number };
export type ClassifyEnd = { ok: true; count: number } | { ok: false; message: string };

export const getClassifyConfig = () => invoke<ClassifyConfig>('get_classify_config');
export const setClassifyLabels = (labels: string[]) => invoke<null>('set_classify_labels', { labels });
export const listTagCounts = () => invoke<TagCount[]>('list_tag_counts');
export const deleteTag = (tag: string) => invoke<null>('delete_tag', { tag });
// Null labels: the run takes the stored ones.
export const startClassify = () =>
  invoke<null>('ai_classify_start', { labels: null, feedId: null, folderId: null, sinceHours: null, limit: null });
export const cancelClassify = () => invoke<null>('ai_classify_cancel');

// The end of a run as "ai:classify-done" carries it: "done:{n}" or "error:{text}".
export function parseEnd(payload: unknown): ClassifyEnd {
  const text = typeof payload === 'string' ? payload : String(payload);
  if (text.startsWith('done:')) return { ok: true, count: Number(text.slice(5)) };
  if (text.startsWith('error:')) return { ok: false, message: text.slice(6) };
  return { ok: false, message: text };
}

// One label per line; blank lines dropped (the backend trims each label).
export function labelsFromText(text: string): string[] {
  return text.split('\n').filter((l) => l.trim() !== '');
}

export function onClassifyProgress(cb: (p: ClassifyProgress) => void): () => void {
  return listen<ClassifyProgress>('ai:classify-progress', cb);
}
export function onClassifyDone(cb: (end: ClassifyEnd) => void): () => void {
  return listen<unknown>('ai:classify-done', (payload) => cb(parseEnd(payload)));
}
