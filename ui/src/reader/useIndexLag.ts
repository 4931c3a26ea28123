// Stored articles the full-text index has not taken in yet. A search does not wait for them: it
// looks through them itself and sets the indexer on them, so after a search the count is asked
// again every second while the indexer works it off, and the line goes once it is 0. Only the
// answer to the latest question counts: a count asked for before a search arrives after it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';

// Unchanged answers in a row after which nobody is taking the articles in any more.
const kStalls = 5;

export function useIndexLag(status: () => Promise<{ pending: number }> = api.getSearchIndexStatus, everyMs = 1000) {
  const [lag, setLag] = useState(0);
  const asked = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const ask = async (follow: boolean, previous: number, stalls: number) => {
    clearTimeout(timer.current);
    const ticket = ++asked.current;
    let pending = 0;
    try {
      pending = (await status()).pending;
    } catch {
      pending = 0;
    }
    if (ticket !== asked.current) return;
    setLag(pending);
    const still = pending === previous ? stalls + 1 : 0;
    if (follow && pending > 0 && still < kStalls) {
      timer.current = setTimeout(() => void ask(true, pending, still), everyMs);
    }
  };
  const check = () => ask(false, -1, 0);
  // A full-text search has answered and set the indexer on what waits.
  const searched = () => void ask(true, -1, 0);
  return { lag, check, searched };
}
