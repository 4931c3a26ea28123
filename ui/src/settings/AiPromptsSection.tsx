import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './api';
import { getPrompt, setPrompt } from './aiApi';
import { PROMPT_TASKS } from './aiLogic';
import { Notice, type NoticeState } from './Notice';

function PromptField({ task, name }: { task: string; name: string }) {
  const [text, setText] = useState('');
  const [notice, setNotice] = useState<NoticeState>(null);
  const [busy, setBusy] = useState(false);
  // A prompt typed before the stored one arrives must not be overwritten by it.
  const edited = useRef(false);

  useEffect(() => {
    getPrompt(task).then((stored) => {
      if (!edited.current) setText(stored ?? '');
    }, (reason) => setNotice({ kind: 'error', text: errorText(reason) }));
  }, [task]);

  async function save(value: string) {
    setBusy(true);
    try {
      await setPrompt(task, value);
      // The backend trims what it stores; show what it now holds.
      setText((await getPrompt(task)) ?? '');
      setNotice({ kind: 'ok', text: value.trim() === '' ? `「${name}」已恢复内置提示词` : `「${name}」提示词已保存` });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  const id = `ai-prompt-${task}`;
  return (
    <div class="settings-prompt">
      <label class="settings-field" for={id}>
        <span>{name}</span>
        <textarea id={id} rows={4} value={text} placeholder="留空使用内置提示词"
          onInput={(e) => {
            edited.current = true;
            setText(e.currentTarget.value);
          }} />
      </label>
      <div class="settings-row">
        <button type="button" disabled={busy} onClick={() => void save(text)}>保存</button>
        <button type="button" disabled={busy} onClick={() => void save('')}>恢复内置</button>
      </div>
      <Notice state={notice} />
    </div>
  );
}

export function AiPromptsSection() {
  return (
    <section class="settings-section" aria-labelledby="settings-ai-prompts">
      <h2 id="settings-ai-prompts">自定义提示词</h2>
      <p class="settings-hint">替换对应功能的系统提示词；留空则使用内置提示词。</p>
      {PROMPT_TASKS.map(([task, name]) => <PromptField key={task} task={task} name={name} />)}
    </section>
  );
}
