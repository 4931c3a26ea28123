// The reader's read-aloud button: the article is synthesised segment by
// segment under one session, the next segment is asked for while one plays,
// and stopping cancels the session in the backend as well.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type ArticleDetail } from '../api';
import { clipUrl, segments, sessionId, speechApi, STOPPED, type SpeechResult } from './speech';

type State = { kind: 'idle' } | { kind: 'loading' } | { kind: 'playing' } | { kind: 'error'; text: string };

// The title and the plain text; the markup's text when the feed gave none.
export function speechText(detail: ArticleDetail): string {
  let body = detail.content_text;
  if (!body.trim()) body = new DOMParser().parseFromString(detail.sanitized_html, 'text/html').body.textContent ?? '';
  return detail.title.trim() ? `${detail.title.trim()}。\n${body}` : body;
}

class Reading {
  readonly id = sessionId();
  stopped = false;
  private url: string | null = null;
  private wake: (() => void) | null = null;

  constructor(
    private readonly parts: string[],
    private readonly el: HTMLAudioElement,
    private readonly report: (s: State) => void,
  ) {}

  private ask(i: number): Promise<SpeechResult> | null {
    if (i >= this.parts.length) return null;
    const p = speechApi.synthesize(this.parts[i], this.id);
    p.catch(() => {});  // awaited in turn; a stop may leave it unawaited
    return p;
  }

  async run(): Promise<void> {
    try {
      let next = this.ask(0);
      for (let i = 0; next; i++) {
        this.report({ kind: 'loading' });
        const clip = await next;
        if (this.stopped) return;
        next = this.ask(i + 1);
        await this.play(clip);
        if (this.stopped) return;
      }
      this.release();
      this.report({ kind: 'idle' });
    } catch (e) {
      const text = errorText(e);
      if (this.stopped) return;
      this.stop();
      this.report(text === STOPPED ? { kind: 'idle' } : { kind: 'error', text });
    }
  }

  private play(clip: SpeechResult): Promise<void> {
    this.release();
    this.url = clipUrl(clip);
    const el = this.el;
    el.src = this.url;
    // A new source resets the rate to the default one.
    el.defaultPlaybackRate = clip.playback_rate;
    el.playbackRate = clip.playback_rate;
    this.report({ kind: 'playing' });
    return new Promise<void>((resolve, reject) => {
      this.wake = resolve;
      el.onended = () => resolve();
      el.onerror = () => reject(`无法播放音频（${clip.mime}）`);
      el.play().catch((e) => reject(`无法播放音频: ${errorText(e)}`));
    });
  }

  private release(): void {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.el.onended = null;
    this.el.onerror = null;
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    void speechApi.cancel(this.id).catch(() => {});
    this.el.pause();
    this.el.removeAttribute('src');
    this.el.load();
    this.release();
    this.wake?.();
  }
}

export function ReadAloud({ text }: { text: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const reading = useRef<Reading | null>(null);
  const [state, setState] = useState<State>({ kind: 'idle' });

  // Leaving the article stops its reading.
  useEffect(() => () => reading.current?.stop(), []);

  const start = () => {
    const parts = segments(text);
    if (!parts.length) return setState({ kind: 'error', text: '这篇文章没有可朗读的文字' });
    reading.current?.stop();
    const r = new Reading(parts, audio.current!, (s) => reading.current === r && setState(s));
    reading.current = r;
    void r.run();
  };
  const stop = () => {
    reading.current?.stop();
    reading.current = null;
    setState({ kind: 'idle' });
  };

  const busy = state.kind === 'loading' || state.kind === 'playing';
  return (
    <>
      <button type="button" aria-pressed={busy} aria-busy={state.kind === 'loading'} onClick={busy ? stop : start}>
        {busy ? '停止朗读' : '朗读'}
      </button>
      {/* Not shown: the button is its control. */}
      <audio ref={audio} class="read-aloud-audio" preload="auto" />
      {state.kind === 'error' ? <span class="error-text" role="alert">{state.text}</span> : null}
    </>
  );
}
