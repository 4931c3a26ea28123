// The digest of recent unread articles, of all feeds or of the one shown,
// streamed into a dialog.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useModal } from '../modal';
import { aiApi } from './api';
import { StreamView } from './StreamView';
import { idle, type StreamHandle } from './stream';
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

  const generate = () => {
    handle.current?.stop();
    handle.current = aiApi.unreadDigest(hours, onlyFeed && feed ? feed.id : null, setState);
  };
  const close = () => {
    handle.current?.stop();
    onClose();
  };
  const modal = useModal<HTMLDivElement>(close);

  return (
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
        {state.phase !== 'idle' ? (
          <StreamView state={state} onStop={() => handle.current?.stop()} onOpenSettings={() => {
            close();
            onOpenSettings();
          }} empty="这段时间没有未读文章" />
        ) : null}
        <div class="dialog-buttons">
          <button type="button" onClick={close}>关闭</button>
        </div>
      </div>
    </div>
  );
}
