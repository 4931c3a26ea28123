// Kept digests: a finished digest stored for reading again, by default for as
// long as the range it covers, or for good when pinned.
import { invoke } from '../ipc';

export interface Digest {
  id: number;
  feed_id: number | null;
  feed_title: string;
  range_hours: number;
  content: string;
  created_at: number;
  expires_at: number | null;
  keep_forever: boolean;
}

export const digestApi = {
  save: (feedId: number | null, rangeHours: number, content: string, keepForever: boolean) =>
    invoke<Digest>('save_digest', { feedId, rangeHours, content, keepForever }),
  // Expired digests are removed before the list is read.
  list: () => invoke<Digest[]>('list_digests'),
  remove: (id: number) => invoke<null>('delete_digest', { id }),
  setKeep: (id: number, keep: boolean) => invoke<null>('set_digest_keep', { id, keep }),
};

export const rangeLabel = (hours: number) => (hours % 24 === 0 ? `${hours / 24} 天` : `${hours} 小时`);
