import { useEffect, useRef, useState } from 'preact/hooks';
import {
  cancelClassify, deleteTag, getClassifyConfig, labelsFromText, listTagCounts, onClassifyDone,
  onClassifyProgress, setClassifyLabels, startClassify, type ClassifyProgress, type TagCount,
} from '../classify/api';
import { errorText } from './api';
import { Notice, type NoticeState } from './Notice';

export function ClassifySection() {
  const [text, setText] = useState('');
  const [tags, setTags] = useState<TagCount[]>([]);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<ClassifyProgress | null>(null);
  const [notice, setNotice] = useState<NoticeState>(null);
  // Labels typed before the stored ones arrive must not be overwritten by them.
  const edited = useRef(false);

  const fail = (reason: unknown) => setNotice({ kind: 'error', text: errorText(reason) });
  async function reload() {
    try {
      const config = await getClassifyConfig();
      if (!edited.current) setText(config.labels.join('\n'));
      setTags(await listTagCounts());
    } catch (reason) {
      fail(reason);
    }
  }

  useEffect(() => {
    void reload();
    const stopProgress = onClassifyProgress((p) => {
      setRunning(true);
      setProgress(p);
    });
    const stopDone = onClassifyDone((end) => {
      setRunning(false);
      setProgress(null);
      setNotice(end.ok ? { kind: 'ok', text: `分类完成，共处理 ${end.count} 篇` } : { kind: 'error', text: end.message });
      void listTagCounts().then(setTags, fail);
    });
    return () => {
      stopProgress();
      stopDone();
    };
  }, []);

  async function save(e: Event) {
    e.preventDefault();
    try {
      await setClassifyLabels(labelsFromText(text));
      edited.current = false;
      setNotice({ kind: 'ok', text: '分类标签已保存' });
      await reload();
    } catch (reason) {
      fail(reason);
    }
  }

  async function start() {
    setRunning(true);
    setProgress(null);
    setNotice({ kind: 'busy', text: '正在分类…' });
    try {
      await startClassify();
    } catch (reason) {
      setRunning(false);
      fail(reason);
    }
  }

  async function remove(tag: string) {
    try {
      await deleteTag(tag);
      setNotice({ kind: 'ok', text: `标签“${tag}”已删除` });
      await reload();
    } catch (reason) {
      fail(reason);
    }
  }

  return (
    <section class="settings-section" aria-labelledby="settings-classify">
      <h2 id="settings-classify">AI 分类</h2>
      <p class="settings-hint">分配给「分类」的模型为每篇未分类的文章从标签中选一个。每行一个标签。</p>
      <form onSubmit={(e) => void save(e)} aria-label="分类标签">
        <label class="settings-field" for="classify-labels">
          <span>分类标签</span>
          <textarea id="classify-labels" rows={5} value={text} spellcheck={false}
            onInput={(e) => {
              edited.current = true;
              setText(e.currentTarget.value);
            }} />
        </label>
        <div class="settings-row">
          <button type="submit">保存标签</button>
          <button type="button" disabled={running} onClick={() => void start()}>开始分类</button>
          {running ? <button type="button" onClick={() => void cancelClassify().catch(fail)}>取消分类</button> : null}
          {progress ? (
            <span class="classify-progress" role="status" aria-label="分类进度">
              已处理 {progress.done}/{progress.total}
              <progress max={Math.max(1, progress.total)} value={progress.done} />
            </span>
          ) : null}
        </div>
      </form>
      <Notice state={notice} />
      {tags.length > 0 ? (
        <ul class="classify-tags" aria-label="标签">
          {tags.map((t, i) => (
            <li key={`${i}-${t.tag}`}>
              <span>{t.tag}</span> <span class="settings-hint">{t.count} 篇</span>{' '}
              <button type="button" class="settings-danger" aria-label={`删除标签 ${t.tag}`}
                onClick={() => void remove(t.tag)}>删除</button>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
