// Why each feed's last refresh failed, as the refreshes reported it. The feed
// record counts failures but keeps no reason, so the page keeps the reasons
// it was told, across reloads. A reason holds only for the refresh it came
// from: once the feed's row records a later refresh, the reason is dropped.
const KEY = 'tl-feed-failures';

// `at`: Unix seconds when the page heard it, never before the row recorded
// that refresh (the backend reports a refresh after recording it).
export type Failures = Readonly<Record<number, { reason: string; at: number }>>;

export function loadFailures(): Failures {
  try {
    const saved = JSON.parse(localStorage.getItem(KEY) ?? '{}') as unknown;
    return saved && typeof saved === 'object' ? (saved as Failures) : {};
  } catch {
    return {};
  }
}

function store(next: Failures): Failures {
  try {
    localStorage.setItem(KEY, JSON.stringify(next));
  } catch {
    // Storage refused (full, or turned off): the reasons last for this page.
  }
  return next;
}

// `reason` null: the feed refreshed without failing.
export function noteFailure(all: Failures, feedId: number, reason: string | null): Failures {
  const next: Record<number, { reason: string; at: number }> = { ...all };
  if (reason === null) {
    if (!(feedId in all)) return all;
    delete next[feedId];
  } else {
    next[feedId] = { reason, at: Math.floor(Date.now() / 1000) };
  }
  return store(next);
}

interface FeedTimes {
  id: number;
  last_fetched_at: number | null;
}

const current = (f: FeedTimes, noted: { at: number }) => f.last_fetched_at === null || f.last_fetched_at <= noted.at;

// Drops the reasons of feeds that are gone or have been refreshed since. A
// list read before a failure was recorded shows an older time, so it never
// drops the reason of that failure.
export function keepCurrent(all: Failures, feeds: FeedTimes[]): Failures {
  const byId = new Map(feeds.map((f) => [f.id, f]));
  const stale = Object.keys(all).map(Number).filter((id) => {
    const f = byId.get(id);
    return !f || !current(f, all[id]);
  });
  if (stale.length === 0) return all;
  const next: Record<number, { reason: string; at: number }> = { ...all };
  for (const id of stale) delete next[id];
  return store(next);
}

export function failureTitle(feed: FeedTimes & { fail_count: number }, all: Failures | undefined): string {
  const times = feed.fail_count > 1 ? `（连续 ${feed.fail_count} 次）` : '';
  const noted = all?.[feed.id];
  return noted && current(feed, noted) ? `最近刷新失败${times}：${noted.reason}` : `最近刷新失败${times}`;
}
