// The AI tags under the subscriptions, with their article counts and the
// progress of a classification run. A tag opens its articles.
import { useEffect, useState } from 'preact/hooks';
import './tags.css';
import { listTagCounts, onClassifyDone, onClassifyProgress, type ClassifyProgress, type TagCount } from '../classify/api';

export function TagList({ selected, onSelect }: { selected: string | null; onSelect(tag: string): void }) {
  const [tags, setTags] = useState<TagCount[]>([]);
  const [progress, setProgress] = useState<ClassifyProgress | null>(null);

  useEffect(() => {
    const reload = () => void listTagCounts().then(setTags, () => {});
    reload();
    const stopProgress = onClassifyProgress((p) => {
      setProgress(p);
      reload();
    });
    const stopDone = onClassifyDone(() => {
      setProgress(null);
      reload();
    });
    return () => {
      stopProgress();
      stopDone();
    };
  }, []);

  if (tags.length === 0 && !progress) return null;
  return (
    <nav class="tag-list" aria-label="AI 标签">
      <div class="tag-list-head">
        <span>AI 标签</span>
        {progress ? <span role="status" aria-label="分类进度">{progress.done}/{progress.total}</span> : null}
      </div>
      <ul>
        {tags.map((t, i) => (
          <li key={`${i}-${t.tag}`}>
            <button type="button" class={`tree-item tag-item${selected === t.tag ? ' selected' : ''}`}
              aria-pressed={selected === t.tag} onClick={() => onSelect(t.tag)}>
              <span class="tree-label">{t.tag}</span>
              <span class="tree-count" aria-label={`${t.count} 篇`}>{t.count}</span>
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
