// A link in a book's chapter to another chapter: that chapter opens, and the
// place in it the link names is kept until it is drawn.
import { useState } from 'preact/hooks';
import { api, type ArticleDetail, type FeedWithCounts } from '../api';
import { isBookFeed } from './Sidebar';
import type { Toaster } from './useToast';

export function useChapterLinks({ feedById, fetchDetail, open, toast }: {
  feedById: Map<number, FeedWithCounts>;
  fetchDetail(id: number): Promise<ArticleDetail>;
  open(id: number): void;
  toast: Toaster;
}) {
  const [anchor, setAnchor] = useState<{ id: number; name: string } | null>(null);
  // A book's chapter n is its n-th article oldest first; its address says so.
  const follow = async (feedId: number, chapter: number, place: string | null) => {
    const book = feedById.get(feedId);
    try {
      const [row] = await api.listArticles({ feed_id: feedId, sort_asc: true }, 1, chapter);
      const d = row && (await fetchDetail(row.id));
      if (!d || !book || d.link !== `${book.url}#c${chapter}`) return toast.say('书中找不到链接指向的章节', true);
      setAnchor(place ? { id: d.id, name: place } : null);
      open(d.id);
    } catch (e) {
      toast.fail(e);
    }
  };
  // Opens the chapter after `d` when `d` is a chapter of a book that has one:
  // Space at a chapter's end turns to it. Chapters are stored read, so the next
  // unread article would be another feed's. False when there is no such chapter
  // (past a book's last one Space goes on as at a list's end).
  const turnPage = async (d: ArticleDetail): Promise<boolean> => {
    const book = feedById.get(d.feed_id);
    const m = book && isBookFeed(book) && d.link.startsWith(`${book.url}#c`) ? /#c(\d+)$/.exec(d.link) : null;
    if (!m) return false;
    try {
      const [row] = await api.listArticles({ feed_id: d.feed_id, sort_asc: true }, 1, Number(m[1]) + 1);
      if (!row || row.id === d.id) return false;
      open(row.id);
    } catch (e) {
      toast.fail(e);
    }
    return true;
  };
  // The place asked for in the article `id`, if it is the one open.
  const anchorIn = (id: number | null) => (anchor !== null && anchor.id === id ? anchor.name : null);
  return { follow, turnPage, anchorIn };
}
