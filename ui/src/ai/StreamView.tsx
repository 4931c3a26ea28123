// One streamed answer on screen: its text as it arrives, a stop button while
// it runs, and how it ended.
import { Markdown } from './Markdown';
import { needsAssignment, type StreamState } from './stream';

interface Props {
  state: StreamState;
  onStop(): void;
  onOpenSettings(): void;
  // Replaces the text when the answer means something else (a marker).
  note?: string | null;
  // What a finished answer without any text means here.
  empty?: string;
}

export function StreamView({ state, onStop, onOpenSettings, note, empty = '模型没有返回内容' }: Props) {
  const s = state;
  return (
    <div class="ai-answer" data-phase={s.phase}>
      {note ? <p class="ai-note" role="note">{note}</p> : s.text ? <Markdown text={s.text} /> : null}
      {s.phase === 'streaming' ? (
        <div class="ai-status" role="status">
          <span>{s.text ? '正在生成…' : '正在等待模型…'}</span>
          <button type="button" onClick={onStop}>停止</button>
        </div>
      ) : s.phase === 'stopped' ? (
        <div class="ai-status" role="status">已停止</div>
      ) : s.phase === 'error' ? (
        <div class="ai-error" role="alert">
          <span class="error-text">{s.error}</span>
          {needsAssignment(s.error) ? (
            <button type="button" onClick={onOpenSettings}>前往设置</button>
          ) : null}
        </div>
      ) : s.phase === 'done' && s.stored ? (
        <div class="ai-status">上次生成的结果</div>
      ) : s.phase === 'done' && !s.text && !note ? (
        <div class="ai-status" role="status">{empty}</div>
      ) : null}
    </div>
  );
}
