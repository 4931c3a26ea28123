import { describe, expect, it } from 'vitest';
import { createLive } from '../src/reader/live';

function harness() {
  const calls: string[] = [];
  const queue: (() => void)[] = [];
  const live = createLive(
    {
      reloadFeeds: () => calls.push('feeds'),
      reloadList: () => calls.push('list'),
      feedDone: (e) => calls.push(`done ${e.feed_id}`),
    },
    (fn) => queue.push(fn),
  );
  const flush = () => queue.splice(0).forEach((f) => f());
  return { calls, live, flush, queue };
}

describe('live updates', () => {
  it('collapses a burst of feed events into one reload of each kind', () => {
    const h = harness();
    h.live.onFeedDone({ feed_id: 1, outcome: { kind: 'not_modified' } });
    h.live.onFeedDone({ feed_id: 2, outcome: { kind: 'fetched', new_articles: 3 } });
    h.live.onFeedDone({ feed_id: 3, outcome: { kind: 'failed', error: 'HTTP 状态异常: 503' } });
    expect(h.queue.length).toBe(1);
    h.flush();
    expect(h.calls).toEqual(['done 1', 'done 2', 'done 3', 'feeds', 'list']);
  });

  it('reloads only the feed list when no feed brought anything new', () => {
    const h = harness();
    h.live.onFeedDone({ feed_id: 1, outcome: { kind: 'fetched', new_articles: 0 } });
    h.flush();
    expect(h.calls).toEqual(['done 1', 'feeds']);
  });

  it('takes the null payload of a single refresh without counting it as a pass', () => {
    const h = harness();
    h.live.onFeedDone(null);
    h.flush();
    expect(h.calls).toEqual(['feeds', 'list']);
  });

  it('reloads lists and counts when a background pass goes idle, again after a flush', () => {
    const h = harness();
    h.live.onIdle();
    h.flush();
    h.live.onIdle();
    h.flush();
    expect(h.calls).toEqual(['feeds', 'list', 'feeds', 'list']);
  });

  it('reloads only the feed list for icons that arrive after their refresh, one reload a burst', () => {
    const h = harness();
    h.live.onIcon();
    h.live.onIcon();
    expect(h.queue.length).toBe(1);
    h.flush();
    expect(h.calls).toEqual(['feeds']);
  });
});
