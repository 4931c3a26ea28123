// When a read of the backend's counts may replace the sidebar's. Read state changed here moves
// the counts ahead of the backend at once; a read that began before such a change, or while its
// write was still under way, may predate the write and would put the old figure back. Such a
// read is done again: at once, or once the last write under way has ended.
export type Settled = 'apply' | 'again' | 'later';

export interface CountReads {
  // A read begins: what settle() needs to judge it.
  mark(): { edits: number; writing: number };
  // The read ended: its figures apply, it must be done again now, or the end of the writes
  // under way will ask for it (their end function answers true).
  settle(mark: { edits: number; writing: number }): Settled;
  // Counts changed here, after their write or without one.
  touched(): void;
  // A write of read state begins; call the function when it has ended, done or failed. It
  // answers whether a read was put off until now and should be done.
  writing(): () => boolean;
}

export function countReads(): CountReads {
  let edits = 0;
  let writes = 0;
  let putOff = false;
  return {
    mark: () => ({ edits, writing: writes }),
    settle(mark) {
      if (mark.edits === edits && mark.writing === 0) return 'apply';
      if (writes > 0) {
        putOff = true;
        return 'later';
      }
      return 'again';
    },
    touched: () => void edits++,
    writing() {
      writes++;
      edits++;
      let ended = false;
      return () => {
        if (ended) return false;
        ended = true;
        writes--;
        edits++;
        if (writes > 0 || !putOff) return false;
        putOff = false;
        return true;
      };
    },
  };
}
