// Stored articles the full-text index has not taken in yet; the next full-text search takes
// them in first and so answers later. Only the answer to the latest question counts: a
// count asked for before a search arrives after it, and would put back the lag the search
// has just worked off.
import { useRef, useState } from 'preact/hooks';
import { api } from '../api';

export function useIndexLag(status: () => Promise<{ pending: number }> = api.getSearchIndexStatus) {
  const [lag, setLag] = useState(0);
  const asked = useRef(0);
  const check = async () => {
    const ticket = ++asked.current;
    let pending = 0;
    try {
      pending = (await status()).pending;
    } catch {
      pending = 0;
    }
    if (ticket === asked.current) setLag(pending);
  };
  // A full-text search has answered: it indexed everything waiting before it ran.
  const searched = () => {
    asked.current++;
    setLag(0);
    void check();
  };
  return { lag, check, searched };
}
