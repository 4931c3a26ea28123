// The digest of recent unread articles, of all feeds or of the one shown,
// streamed into a dialog; a finished one can be kept and read again later.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { useModal } from '../modal';
import { ConfirmDialog } from '../reader/Dialogs';
import { fullDate } from '../reader/format';
import { aiApi } from './api';
import { digestApi, rangeLabel, type Digest } from './digests';
import { Markdown } from './Markdown';
import { StreamView } from './StreamView';
import { idle, type StreamHandle, type StreamState } from './stream';
import './ai.css';

const RANGES: [number, string][] = [[24, '最近 24 小时'], [72, '最近 3 天'], [168, '最近 7 天']];

interface Props {
  // The feed on screen, when there is one: the digest may keep to it.
  feed: { id: number; title: string } | null;
  onClose(): void;
  onOpenSettings(): void;
}

export function DigestDialog({ feed, onClose, onOpenSettings }: Props) {
  const [hours, setHours] = useState(24);
  const [onlyFeed, setOnlyFeed] = useState(feed !== null);
  const [state, setState] = useState(idle);
  const handle = useRef<StreamHandle | null>(null);
  useEffect(() => () => handle.current?.stop(), []);
  const feedId = onlyFeed && feed ? feed.id : null;
  // How many unread articles the chosen range holds, before a digest is asked for.
  const [unread, setUnread] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    setUnread(null);
    api.countUnreadInRange(feedId, hours).then((n) => live && setUnread(n), () => {});
    return () => { live = false; };
  }, [feedId, hours]);
  const [kept, setKept] = useState<Digest[]>([]);
  const [saved, setSaved] = useState<{ for: StreamState; id: number } | null>(null);
  const [keptError, setKeptError] = useState<string | null>(null);
  const [opened, setOpened] = useState<Digest | null>(null);
  // A kept digest cannot be made again as it was: its deletion is asked first.
  const [removing, setRemoving] = useState<Digest | null>(null);
  const [asked, setAsked] = useState({ hours, feedId });
  const reload = async () => {
    try {
      setKept(await digestApi.list());
    } catch (e) {
      setKeptError(errorText(e));
    }
  };
  useEffect(() => void reload(), []);
  const run = async (change: Promise<unknown>) => {
    setKeptError(null);
    try {
      await change;
    } catch (e) {
      setKeptError(errorText(e));
    }
    await reload();
  };

  const generate = () => {
    handle.current?.stop();
    setOpened(null);
    setAsked({ hours, feedId });
    handle.current = aiApi.unreadDigest(hours, feedId, setState);
  };
  const keep = async () => {
    setKeptError(null);
    try {
      const d = await digestApi.save(asked.feedId, asked.hours, state.text, false);
      setSaved({ for: state, id: d.id });
    } catch (e) {
      setKeptError(errorText(e));
    }
    await reload();
  };
  const close = () => {
    handle.current?.stop();
    onClose();
  };
  const modal = useModal<HTMLDivElement>(close);
  // The question's dialog hands the focus back to a row that may be gone.
  useEffect(() => {
    const root = modal.ref.current;
    if (!removing && root && !root.contains(document.activeElement)) root.focus();
  }, [removing]);

  // The question stands beside the dialog, not in it: the dialog's own keys and its
  // backdrop's click would act on it too.
  return (
    <>
      <div class="dialog-backdrop" onClick={close}>
        <div {...modal} class="dialog ai-digest" role="dialog" aria-modal="true" aria-label="未读简报"
          onClick={(e) => e.stopPropagation()}>
          <h2>未读简报</h2>
          <div class="ai-digest-options">
            <select aria-label="时间范围" value={hours} onChange={(e) => setHours(Number((e.target as HTMLSelectElement).value))}>
              {RANGES.map(([h, label]) => <option value={h}>{label}</option>)}
            </select>
            {feed ? (
              <select aria-label="范围" value={onlyFeed ? 'feed' : 'all'}
                onChange={(e) => setOnlyFeed((e.target as HTMLSelectElement).value === 'feed')}>
                <option value="all">全部订阅源</option>
                <option value="feed">仅“{feed.title}”</option>
              </select>
            ) : null}
            <button type="button" class="primary" disabled={state.phase === 'streaming'} onClick={generate}>
              {state.phase === 'idle' ? '生成简报' : '重新生成'}
            </button>
          </div>
          {unread !== null ? <p class="ai-digest-count" role="status">{`这段时间有 ${unread} 篇未读文章`}</p> : null}
          {opened ? (
            <div class="ai-answer ai-digest-opened" role="region" aria-label="已保存的简报">
              <div class="ai-status">{`${fullDate(opened.created_at)} 保存 · ${opened.feed_title || '全部订阅源'} · ${rangeLabel(opened.range_hours)}`}</div>
              <Markdown text={opened.content} />
            </div>
          ) : state.phase !== 'idle' ? (
            <StreamView state={state} onStop={() => handle.current?.stop()} onOpenSettings={() => {
              close();
              onOpenSettings();
            }} empty="这段时间没有未读文章" />
          ) : null}
          {!opened && state.phase === 'done' && state.text.trim() ? (
            saved?.for === state
              ? <p class="ai-status" role="status">已保存</p>
              : <button type="button" onClick={() => void keep()}>保存简报</button>
          ) : null}
          {keptError ? <p class="error-text" role="alert">{keptError}</p> : null}
          <section class="ai-digest-kept" aria-label="已保存的简报列表">
            <h3>已保存的简报</h3>
            {kept.length === 0 ? <p class="ai-status">还没有保存的简报</p> : (
              <ul>
                {kept.map((d) => (
                  <li key={d.id} aria-current={opened?.id === d.id ? 'true' : undefined}>
                    <span class="ai-digest-when">{fullDate(d.created_at)}</span>
                    <span>{`${d.feed_title || '全部订阅源'} · ${rangeLabel(d.range_hours)}`}</span>
                    <span class="ai-status">{d.keep_forever || d.expires_at === null ? '永久保留' : `保留至 ${fullDate(d.expires_at)}`}</span>
                    <button type="button" onClick={() => setOpened(d)}>打开</button>
                    <button type="button" aria-pressed={d.keep_forever}
                      onClick={() => void run(digestApi.setKeep(d.id, !d.keep_forever))}>
                      {d.keep_forever ? '取消永久保留' : '永久保留'}
                    </button>
                    <button type="button" class="danger" onClick={() => setRemoving(d)}>删除</button>
                  </li>
                ))}
              </ul>
            )}
          </section>
          <div class="dialog-buttons">
            <button type="button" onClick={close}>关闭</button>
          </div>
        </div>
      </div>
      {removing ? (
        <ConfirmDialog label="删除简报" action="删除" onClose={() => setRemoving(null)}
          text={`删除 ${fullDate(removing.created_at)} 保存的简报（${removing.feed_title || '全部订阅源'} · ${rangeLabel(removing.range_hours)}）？`
            + (removing.keep_forever ? '它标为永久保留，' : '') + '删除后无法恢复。'}
          onConfirm={async () => {
            const d = removing;
            await digestApi.remove(d.id);
            if (opened?.id === d.id) setOpened(null);
            // Gone from the list before the question closes, so the focus comes back to the dialog.
            await reload();
            setRemoving(null);
          }} />
      ) : null}
    </>
  );
}
