// What the backend's events do to the open screens. Bursts (one event per
// feed of a refresh pass) collapse into one reload of each kind.
import type { FeedDoneEvent } from '../api';

export interface LiveTargets {
  reloadFeeds(): void;
  reloadList(): void;
  // A refresh pass reported one more feed (events whose payload is null, from
  // a single-feed refresh, are not part of a pass).
  feedDone?(event: FeedDoneEvent): void;
}

export function createLive(
  targets: LiveTargets,
  schedule: (fn: () => void) => void = (fn) => setTimeout(fn, 200),
) {
  let pending = false;
  let feeds = false;
  let list = false;
  const flush = () => {
    pending = false;
    if (feeds) targets.reloadFeeds();
    if (list) targets.reloadList();
    feeds = list = false;
  };
  const ask = (f: boolean, l: boolean) => {
    feeds ||= f;
    list ||= l;
    if (!pending) {
      pending = true;
      schedule(flush);
    }
  };
  return {
    onFeedDone(payload: FeedDoneEvent | null) {
      if (payload !== null) targets.feedDone?.(payload);
      const fetched = payload === null || (payload.outcome.kind === 'fetched' && payload.outcome.new_articles > 0);
      ask(true, fetched);
    },
    onIdle() {
      ask(true, true);
    },
    // A feed's icon arrived after its refresh had been reported.
    onIcon() {
      ask(true, false);
    },
  };
}
