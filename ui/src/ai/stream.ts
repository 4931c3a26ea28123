// A streamed AI answer without any screen: the phases it moves through, the
// run that feeds it from its per-call channel, and the small readings the
// screens make of answers and errors.

export type AiStreamEvent =
  | { type: 'delta'; text: string }
  | { type: 'done' }
  | { type: 'error'; message?: string };

// What a stream error says when the backend gave no message of its own.
export const AI_FAILED = 'AI 调用失败';

export type Phase = 'idle' | 'streaming' | 'done' | 'stopped' | 'error';

export interface StreamState {
  phase: Phase;
  text: string;
  error: string | null;
  // Shown from an earlier run's stored result, not streamed now.
  stored: boolean;
}

export const idle: StreamState = { phase: 'idle', text: '', error: null, stored: false };

export type Input =
  | { kind: 'start' }
  | { kind: 'message'; message: AiStreamEvent }
  | { kind: 'stop' }
  // The command itself was refused (bad arguments, no such command).
  | { kind: 'refused'; error: string }
  | { kind: 'stored'; text: string };

export function step(s: StreamState, input: Input): StreamState {
  switch (input.kind) {
    case 'start':
      return { phase: 'streaming', text: '', error: null, stored: false };
    case 'stored':
      // A running or finished answer is newer than anything stored.
      return s.phase === 'idle' ? { phase: 'done', text: input.text, error: null, stored: true } : s;
    case 'stop':
      return s.phase === 'streaming' ? { ...s, phase: 'stopped' } : s;
    case 'refused':
      return s.phase === 'streaming' ? { ...s, phase: 'error', error: input.error } : s;
    case 'message': {
      // The backend finishes a call after the person stopped it: what it
      // still sends is not theirs to see.
      if (s.phase !== 'streaming') return s;
      const m = input.message;
      switch (m.type) {
        case 'delta': return { ...s, text: s.text + m.text };
        case 'done': return { ...s, phase: 'done' };
        case 'error': return { ...s, phase: 'error', error: m.message || AI_FAILED };
        default: return s;
      }
    }
  }
}

export interface StreamTransport {
  // Opens a per-call channel; `handle` is what the command takes as `channel`.
  open(onMessage: (m: AiStreamEvent) => void): { handle: unknown; close(): void };
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export interface StreamHandle {
  stop(): void;
}

// Starts `command` and reports every state it reaches; the channel is
// closed as soon as the answer is done, stopped or failed.
export function runStream(
  t: StreamTransport,
  command: string,
  args: Record<string, unknown>,
  emit: (s: StreamState) => void,
): StreamHandle {
  let state = step(idle, { kind: 'start' });
  let closed = false;
  let channel: { handle: unknown; close(): void } | null = null;
  const feed = (input: Input) => {
    const next = step(state, input);
    if (next === state) return;
    state = next;
    if (state.phase !== 'streaming' && !closed) {
      closed = true;
      channel?.close();
    }
    emit(state);
  };
  emit(state);
  channel = t.open((message) => feed({ kind: 'message', message }));
  // The reply (null) can arrive before the channel's last message: only a
  // refusal ends the answer here.
  t.call(command, { ...args, channel: channel.handle }).catch((e: unknown) =>
    feed({ kind: 'refused', error: typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e) }));
  return { stop: () => feed({ kind: 'stop' }) };
}

export const SAME_LANGUAGE = '[[SAME_LANGUAGE]]';

// The translation prompt asks for this marker when the article is already
// in the target language; it may arrive anywhere in the reply.
export const isSameLanguage = (text: string) => text.includes(SAME_LANGUAGE);

// The backend's refusal when a feature has no model yet: the screen offers
// the way to the settings beside the text.
export const needsAssignment = (error: string | null) => error !== null && /尚未为「[^」]*」分配模型/.test(error);

export interface ArticleAiResult {
  kind: string;
  lang: string;
  result: string;
}

// The newest stored result of each kind (the list comes newest first).
export function newestByKind(results: ArticleAiResult[]): Map<string, ArticleAiResult> {
  const out = new Map<string, ArticleAiResult>();
  for (const r of results) if (!out.has(r.kind)) out.set(r.kind, r);
  return out;
}

// What the panel offers to run again, if anything. A finished answer is
// cached by its request, so asking again in the same language only replays
// it; another language is a new request. A failed or stopped run stored
// nothing of its own and can be tried again.
export function rerunLabel(s: StreamState, askedIn: string | null, lang: string): string | null {
  if (s.phase === 'error' || s.phase === 'stopped') return '重试';
  if (s.phase === 'done' && askedIn !== lang) return `改用${lang}生成`;
  return null;
}

export interface ChatMsg {
  role: 'user' | 'assistant';
  content: string;
}

// The conversation after one question: a finished answer joins it, and so
// does what arrived of a stopped one; a failed answer leaves it as it was,
// so that the question can be asked again.
export function afterAnswer(history: ChatMsg[], question: string, answer: StreamState): ChatMsg[] {
  if (answer.phase === 'done' || (answer.phase === 'stopped' && answer.text.trim() !== '')) {
    return [...history, { role: 'user', content: question }, { role: 'assistant', content: answer.text }];
  }
  return history;
}
