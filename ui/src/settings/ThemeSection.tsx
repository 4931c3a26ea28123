import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { applyTheme } from '../theme';

type ThemeChoice = Parameters<typeof applyTheme>[0];

const CHOICES: [ThemeChoice, string][] = [
  ['system', '跟随系统'],
  ['light', '浅色'],
  ['dark', '深色'],
];

// The list image of feeds that follow the default; a feed's menu can choose its own.
const IMAGE_CHOICES: [string, string][] = [['header', '头图'], ['first', '正文首图']];

// The sidebar's feed order; dragging a feed chooses the custom one.
const SORT_MODES: [string, string][] = [['alpha', '按名称'], ['added', '按添加时间'], ['custom', '自定义（拖动排列）']];
const SORT_DIRS: [string, string][] = [['asc', '升序'], ['desc', '降序']];

function saved(): ThemeChoice {
  const stored = localStorage.getItem('tl-theme');
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function ThemeSection() {
  const [choice, setChoice] = useState<ThemeChoice>(saved);
  const [image, setImage] = useState<string | null>(null);
  const [choiceError, setChoiceError] = useState<string | null>(null);
  useEffect(() => {
    api.getImagePreviewDefault().then(setImage, (e) => setChoiceError(errorText(e)));
  }, []);
  // Unset reads as the backend reads it: by name, ascending.
  const [sort, setSort] = useState<{ mode: string; dir: string } | null>(null);
  useEffect(() => {
    Promise.all([api.getSetting('feed_sort_mode'), api.getSetting('feed_sort_dir')]).then(
      ([mode, dir]) => setSort({ mode: mode === 'added' || mode === 'custom' ? mode : 'alpha', dir: dir === 'desc' ? 'desc' : 'asc' }),
      (e) => setChoiceError(errorText(e)));
  }, []);
  const chooseSort = async (key: 'mode' | 'dir', value: string) => {
    if (!sort) return;
    const before = sort;
    setSort({ ...sort, [key]: value });
    setChoiceError(null);
    try {
      await api.setSetting(key === 'mode' ? 'feed_sort_mode' : 'feed_sort_dir', value);
    } catch (e) {
      setSort(before);
      setChoiceError(errorText(e));
    }
  };
  const chooseImage = async (mode: string) => {
    const before = image;
    setImage(mode);
    setChoiceError(null);
    try {
      await api.setImagePreviewDefault(mode);
    } catch (e) {
      setImage(before);
      setChoiceError(errorText(e));
    }
  };
  return (
    <section class="settings-section" aria-labelledby="settings-theme">
      <h2 id="settings-theme">外观</h2>
      <fieldset class="settings-choices">
        <legend>主题</legend>
        {CHOICES.map(([value, name]) => (
          <label key={value} class="settings-choice">
            <input type="radio" name="theme" value={value} checked={choice === value}
              onChange={() => {
                setChoice(value);
                applyTheme(value);
              }} />
            <span>{name}</span>
          </label>
        ))}
      </fieldset>
      <fieldset class="settings-choices">
        <legend>文章列表图片（默认）</legend>
        {IMAGE_CHOICES.map(([value, name]) => (
          <label key={value} class="settings-choice">
            <input type="radio" name="image-preview" value={value} checked={image === value} disabled={image === null}
              onChange={() => void chooseImage(value)} />
            <span>{name}</span>
          </label>
        ))}
      </fieldset>
      <p class="settings-hint">订阅源的右键菜单“列表图片”可为单个订阅源另选；选“跟随默认”的订阅源用这里的设置。</p>
      <div class="settings-row">
        <label class="settings-field" for="feed-sort-mode">
          <span>订阅源排序</span>
          <select id="feed-sort-mode" value={sort?.mode ?? ''} disabled={!sort}
            onChange={(e) => void chooseSort('mode', e.currentTarget.value)}>
            {SORT_MODES.map(([value, name]) => <option key={value} value={value}>{name}</option>)}
          </select>
        </label>
        <label class="settings-field" for="feed-sort-dir">
          <span>方向</span>
          <select id="feed-sort-dir" value={sort?.dir ?? ''} disabled={!sort}
            onChange={(e) => void chooseSort('dir', e.currentTarget.value)}>
            {SORT_DIRS.map(([value, name]) => <option key={value} value={value}>{name}</option>)}
          </select>
        </label>
      </div>
      {choiceError ? <div class="settings-notice settings-notice-error" role="alert">{choiceError}</div> : null}
    </section>
  );
}
