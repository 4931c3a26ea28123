import { describe, expect, it } from 'vitest';
import {
  afterAnswer, idle, needsAssignment, newestByKind, rerunLabel, runStream, step, type AiStreamEvent, type StreamState,
} from './stream';

// A channel and a command under the test's hand: it sends what it likes and
// settles the call when it likes.
function fakeTransport() {
  const t = {
    send: (_m: AiStreamEvent) => {},
    closed: 0,
    calls: [] as { command: string; args: Record<string, unknown> }[],
    settle: { resolve: (_v: unknown) => {}, reject: (_e: unknown) => {} },
    open(onMessage: (m: AiStreamEvent) => void) {
      t.send = onMessage;
      return { handle: 'CH', close: () => void t.closed++ };
    },
    call(command: string, args: Record<string, unknown>) {
      t.calls.push({ command, args });
      return new Promise((resolve, reject) => (t.settle = { resolve, reject }));
    },
  };
  return t;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('an answer', () => {
  const s = (phase: StreamState['phase'], text = '', error: string | null = null): StreamState =>
    ({ phase, text, error, stored: false });

  it.each([
    ['deltas join untrimmed', [{ type: 'delta', text: '\n第一' }, { type: 'delta', text: '条 ' }], s('streaming', '\n第一条 ')],
    ['done keeps the text', [{ type: 'delta', text: 'a' }, { type: 'done' }], s('done', 'a')],
    ['an error keeps what arrived', [{ type: 'delta', text: 'a' }, { type: 'error', message: 'AI 调用失败: x' }],
      s('error', 'a', 'AI 调用失败: x')],
    ['an error without a message says the call failed', [{ type: 'error' }], s('error', '', 'AI 调用失败')],
    ['an empty error message says the call failed', [{ type: 'error', message: '' }], s('error', '', 'AI 调用失败')],
    ['nothing after done counts', [{ type: 'done' }, { type: 'delta', text: 'late' }, { type: 'error', message: 'e' }],
      s('done', '')],
  ] as [string, AiStreamEvent[], StreamState][])('%s', (_name, messages, want) => {
    let st = step(idle, { kind: 'start' });
    for (const message of messages) st = step(st, { kind: 'message', message });
    expect(st).toEqual(want);
  });

  it('stops only while it runs, and ignores what the backend still sends', () => {
    let st = step(step(idle, { kind: 'start' }), { kind: 'message', message: { type: 'delta', text: 'half' } });
    st = step(st, { kind: 'stop' });
    expect(st).toEqual(s('stopped', 'half'));
    st = step(st, { kind: 'message', message: { type: 'delta', text: ' more' } });
    st = step(st, { kind: 'message', message: { type: 'done' } });
    expect(st).toEqual(s('stopped', 'half'));
    const done = step(step(idle, { kind: 'start' }), { kind: 'message', message: { type: 'done' } });
    expect(step(done, { kind: 'stop' })).toBe(done);
  });

  it('shows a stored result only where nothing ran yet', () => {
    expect(step(idle, { kind: 'stored', text: '要点' })).toEqual({ phase: 'done', text: '要点', error: null, stored: true });
    const running = step(idle, { kind: 'start' });
    expect(step(running, { kind: 'stored', text: 'old' })).toBe(running);
    const stopped = step(running, { kind: 'stop' });
    expect(step(stopped, { kind: 'stored', text: 'old' })).toBe(stopped);
  });
});

describe('runStream', () => {
  it('passes the channel, reports each state and closes the channel once at the end', async () => {
    const t = fakeTransport();
    const seen: StreamState[] = [];
    runStream(t, 'ai_summarize_stream', { articleId: 7, lang: '中文' }, (st) => seen.push(st));
    expect(t.calls).toEqual([{ command: 'ai_summarize_stream', args: { articleId: 7, lang: '中文', channel: 'CH' } }]);
    // The null reply may come before the channel's messages.
    t.settle.resolve(null);
    await flush();
    expect(seen.at(-1)!.phase).toBe('streaming');
    t.send({ type: 'delta', text: '一' });
    t.send({ type: 'delta', text: '二' });
    t.send({ type: 'done' });
    t.send({ type: 'delta', text: '三' });
    expect(seen.map((x) => [x.phase, x.text])).toEqual([
      ['streaming', ''], ['streaming', '一'], ['streaming', '一二'], ['done', '一二'],
    ]);
    expect(t.closed).toBe(1);
  });

  it('a stop closes the channel and keeps what arrived', () => {
    const t = fakeTransport();
    let last = idle;
    const h = runStream(t, 'ai_chat_stream', {}, (st) => (last = st));
    t.send({ type: 'delta', text: '一半' });
    h.stop();
    h.stop();
    t.send({ type: 'delta', text: '之后' });
    expect(last).toMatchObject({ phase: 'stopped', text: '一半' });
    expect(t.closed).toBe(1);
  });

  it('a refused call shows the backend text', async () => {
    const t = fakeTransport();
    let last = idle;
    runStream(t, 'ai_summarize_stream', {}, (st) => (last = st));
    t.settle.reject('Command ai_summarize_stream not found');
    await flush();
    expect(last).toMatchObject({ phase: 'error', error: 'Command ai_summarize_stream not found' });
    expect(t.closed).toBe(1);
  });
});

describe('readings of answers', () => {
  it('tells the unassigned-feature refusal from other errors', () => {
    expect(needsAssignment('AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置')).toBe(true);
    expect(needsAssignment('AI 调用失败: OpenAI Chat HTTP 429 额度耗尽或触发限流 slow down')).toBe(false);
    expect(needsAssignment(null)).toBe(false);
  });

  it('takes the newest result of each kind', () => {
    const m = newestByKind([
      { kind: 'summary', lang: '中文', result: 'new' },
      { kind: 'interpret', lang: '', result: 'i' },
      { kind: 'summary', lang: 'English', result: 'old' },
    ]);
    expect([...m].map(([k, r]) => [k, r.result, r.lang])).toEqual([['summary', 'new', '中文'], ['interpret', 'i', '']]);
  });

  it('offers a run again only where it asks the provider anew', () => {
    const st = (phase: StreamState['phase']): StreamState => ({ phase, text: 't', error: null, stored: false });
    const cases: [StreamState['phase'], string | null, string, string | null][] = [
      ['done', '中文', '中文', null],
      ['done', '中文', 'English', '改用English生成'],
      ['done', '', '中文', '改用中文生成'],
      ['error', '中文', '中文', '重试'],
      ['stopped', '中文', '中文', '重试'],
      ['streaming', '中文', 'English', null],
      ['idle', null, '中文', null],
    ];
    for (const [phase, askedIn, lang, label] of cases) expect(rerunLabel(st(phase), askedIn, lang)).toBe(label);
  });

  it('keeps finished and partly stopped answers in the chat, not failed ones', () => {
    const h = [{ role: 'user' as const, content: 'q0' }, { role: 'assistant' as const, content: 'a0' }];
    const st = (phase: StreamState['phase'], text: string): StreamState => ({ phase, text, error: null, stored: false });
    expect(afterAnswer(h, 'q1', st('done', ''))).toEqual([...h, { role: 'user', content: 'q1' }, { role: 'assistant', content: '' }]);
    expect(afterAnswer(h, 'q1', st('stopped', '半'))).toEqual([...h, { role: 'user', content: 'q1' }, { role: 'assistant', content: '半' }]);
    expect(afterAnswer(h, 'q1', st('stopped', ' '))).toBe(h);
    expect(afterAnswer(h, 'q1', st('error', 'part'))).toBe(h);
  });
});
