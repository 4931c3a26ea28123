// The reader's AI actions on one article: summary, translation, in-depth
// reading, a chat about it and the translation of a selected passage. Each
// answer streams into the panel below the actions and can be stopped.
import { useEffect, useRef, useState } from 'preact/hooks';
import { aiApi } from './api';
import { Markdown } from './Markdown';
import { StreamView } from './StreamView';
import {
  afterAnswer, idle, isSameLanguage, newestByKind, rerunLabel, step, type ChatMsg, type StreamHandle, type StreamState,
} from './stream';
import './ai.css';

type Task = 'summary' | 'translate' | 'interpret' | 'chat' | 'selection';

const LABEL: Record<Task, string> = {
  summary: 'AI 摘要', translate: '全文翻译', interpret: '深度解读', chat: 'AI 对话', selection: '划词翻译',
};
const BUTTONS: Task[] = ['summary', 'translate', 'interpret', 'chat'];
const LANGS = ['中文', 'English', '日本語', '한국어', 'Français', 'Deutsch', 'Español'];
const LANG_KEY = 'tl-ai-lang';

export interface Selection {
  text: string;
  // Tells one request from the next when the same text is asked twice.
  seq: number;
}

interface Props {
  articleId: number;
  selection: Selection | null;
  onOpenSettings(): void;
}

const fresh = (): Record<Task, StreamState> =>
  ({ summary: idle, translate: idle, interpret: idle, chat: idle, selection: idle });
const noLanguages = (): Record<Task, string | null> =>
  ({ summary: null, translate: null, interpret: null, chat: null, selection: null });

export function ArticleAi({ articleId, selection, onOpenSettings }: Props) {
  const [open, setOpen] = useState<Task | null>(null);
  const [lang, setLang] = useState(() => localStorage.getItem(LANG_KEY) ?? LANGS[0]);
  const [states, setStates] = useState(fresh);
  // The language each shown answer was asked in.
  const [askedIn, setAskedIn] = useState<Record<Task, string | null>>(noLanguages);
  const handles = useRef(new Map<Task, StreamHandle>());
  const [history, setHistory] = useState<ChatMsg[]>([]);
  const [draft, setDraft] = useState('');
  const [asked, setAsked] = useState<string | null>(null);
  const [quote, setQuote] = useState<string | null>(null);
  const seenSelection = useRef(selection?.seq ?? 0);

  const put = (task: Task) => (s: StreamState) => setStates((all) => ({ ...all, [task]: s }));
  const start = (task: Task, run: (emit: (s: StreamState) => void) => StreamHandle) => {
    handles.current.get(task)?.stop();
    setAskedIn((all) => ({ ...all, [task]: lang }));
    handles.current.set(task, run(put(task)));
  };

  // What earlier runs stored for this article shows at once.
  useEffect(() => {
    let live = true;
    aiApi.articleResults(articleId).then((results) => {
      if (!live) return;
      const newest = newestByKind(results);
      const kinds = ['summary', 'translate', 'interpret'] as const;
      setStates((all) => {
        const next = { ...all };
        for (const task of kinds) {
          const r = newest.get(task);
          if (r !== undefined) next[task] = step(all[task], { kind: 'stored', text: r.result });
        }
        return next;
      });
      setAskedIn((all) => {
        const next = { ...all };
        for (const task of kinds) {
          const r = newest.get(task);
          if (r !== undefined && all[task] === null) next[task] = r.lang;
        }
        return next;
      });
    }, () => {});
    const running = handles.current;
    return () => {
      live = false;
      for (const h of running.values()) h.stop();
    };
  }, [articleId]);

  const run = (task: Task) => {
    switch (task) {
      case 'summary': return start(task, (emit) => aiApi.summarize(articleId, lang, emit));
      case 'translate': return start(task, (emit) => aiApi.translate(articleId, lang, emit));
      case 'interpret': return start(task, (emit) => aiApi.interpret(articleId, lang, emit));
      case 'selection':
        if (quote !== null) start(task, (emit) => aiApi.translateSelection(quote, lang, emit));
        return;
      case 'chat': return;
    }
  };

  useEffect(() => {
    if (!selection || selection.seq === seenSelection.current) return;
    seenSelection.current = selection.seq;
    const text = selection.text;
    setQuote(text);
    setOpen('selection');
    start('selection', (emit) => aiApi.translateSelection(text, lang, emit));
  }, [selection]);

  const choose = (task: Task) => {
    if (open === task) return setOpen(null);
    setOpen(task);
    if (task !== 'chat' && states[task].phase === 'idle') run(task);
  };

  const ask = () => {
    const question = draft;
    if (!question.trim() || states.chat.phase === 'streaming') return;
    const before = history;
    setAsked(question);
    setDraft('');
    start('chat', (emit) => aiApi.chat(articleId, before, question, (s) => {
      emit(s);
      if (s.phase === 'streaming') return;
      const after = afterAnswer(before, question, s);
      if (after !== before) {
        setHistory(after);
        setAsked(null);
      }
    }));
  };

  const stop = (task: Task) => handles.current.get(task)?.stop();
  const s = open ? states[open] : idle;
  const again = open && open !== 'chat' ? rerunLabel(s, askedIn[open], lang) : null;

  return (
    <div class="ai-box">
      <div class="ai-actions" role="toolbar" aria-label="AI">
        {BUTTONS.map((task) => (
          <button type="button" aria-pressed={open === task} onClick={() => choose(task)}>
            {LABEL[task]}
            {states[task].phase === 'streaming' ? ' …' : ''}
          </button>
        ))}
        <select aria-label="输出语言" value={lang} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          setLang(v);
          localStorage.setItem(LANG_KEY, v);
        }}>
          {LANGS.map((l) => <option value={l}>{l}</option>)}
        </select>
      </div>
      {open ? (
        <section class="ai-panel" aria-label={LABEL[open]}>
          <div class="ai-panel-head">
            <h3>{LABEL[open]}</h3>
            {again ? <button type="button" onClick={() => run(open)}>{again}</button> : null}
            <button type="button" aria-label="收起" title="收起" onClick={() => setOpen(null)}>×</button>
          </div>
          {open === 'selection' && quote !== null ? <blockquote class="note-quote">{quote}</blockquote> : null}
          {open === 'chat' ? (
            <div class="ai-chat">
              {history.map((m) => (
                m.role === 'assistant'
                  ? <Markdown class="ai-turn ai-turn-assistant" text={m.content} />
                  : <div class={`ai-turn ai-turn-${m.role}`}>{m.content}</div>
              ))}
              {asked !== null ? (
                <>
                  <div class="ai-turn ai-turn-user">{asked}</div>
                  <StreamView state={states.chat} onStop={() => stop('chat')} onOpenSettings={onOpenSettings} />
                </>
              ) : null}
              <form class="ai-ask" onSubmit={(e) => {
                e.preventDefault();
                ask();
              }}>
                <textarea aria-label="问题" rows={2} placeholder="就这篇文章提问…" value={draft}
                  onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                      e.preventDefault();
                      ask();
                    }
                  }} />
                <button type="submit" class="primary" disabled={!draft.trim() || states.chat.phase === 'streaming'}>发送</button>
              </form>
            </div>
          ) : (
            <StreamView
              state={s}
              onStop={() => stop(open)}
              onOpenSettings={onOpenSettings}
              note={open === 'translate' && isSameLanguage(s.text) ? `正文已经是${lang}，无需翻译` : null}
            />
          )}
        </section>
      ) : null}
    </div>
  );
}
