// Why each feed's last refresh failed, as the refreshes reported it. The feed
// record counts failures but keeps no reason, so the page keeps the reasons
// it was told, across reloads, until the feed refreshes again without one.
const KEY = 'tl-feed-failures';

export type Failures = Readonly<Record<number, string>>;

export function loadFailures(): Failures {
  try {
    const saved = JSON.parse(localStorage.getItem(KEY) ?? '{}') as unknown;
    return saved && typeof saved === 'object' ? (saved as Failures) : {};
  } catch {
    return {};
  }
}

// `reason` null: the feed refreshed without failing.
export function noteFailure(all: Failures, feedId: number, reason: string | null): Failures {
  if (reason === null ? !(feedId in all) : all[feedId] === reason) return all;
  const next: Record<number, string> = { ...all };
  if (reason === null) delete next[feedId];
  else next[feedId] = reason;
  localStorage.setItem(KEY, JSON.stringify(next));
  return next;
}

// Only the feeds still marked as failing keep their reason.
export function keepFailing(all: Failures, failing: Set<number>): Failures {
  const stale = Object.keys(all).map(Number).filter((id) => !failing.has(id));
  return stale.reduce((acc, id) => noteFailure(acc, id, null), all);
}

export function failureTitle(count: number, reason: string | undefined): string {
  const times = count > 1 ? `（连续 ${count} 次）` : '';
  return reason ? `最近刷新失败${times}：${reason}` : `最近刷新失败${times}`;
}
