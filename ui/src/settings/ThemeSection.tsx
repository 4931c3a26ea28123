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

function saved(): ThemeChoice {
  const stored = localStorage.getItem('tl-theme');
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function ThemeSection() {
  const [choice, setChoice] = useState<ThemeChoice>(saved);
  const [image, setImage] = useState<string | null>(null);
  const [imageError, setImageError] = useState<string | null>(null);
  useEffect(() => {
    api.getImagePreviewDefault().then(setImage, (e) => setImageError(errorText(e)));
  }, []);
  const chooseImage = async (mode: string) => {
    const before = image;
    setImage(mode);
    setImageError(null);
    try {
      await api.setImagePreviewDefault(mode);
    } catch (e) {
      setImage(before);
      setImageError(errorText(e));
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
      {imageError ? <div class="settings-notice settings-notice-error" role="alert">{imageError}</div> : null}
    </section>
  );
}
