import { useState } from 'preact/hooks';
import { applyTheme } from '../theme';

type ThemeChoice = Parameters<typeof applyTheme>[0];

const CHOICES: [ThemeChoice, string][] = [
  ['system', '跟随系统'],
  ['light', '浅色'],
  ['dark', '深色'],
];

function saved(): ThemeChoice {
  const stored = localStorage.getItem('tl-theme');
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function ThemeSection() {
  const [choice, setChoice] = useState<ThemeChoice>(saved);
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
    </section>
  );
}
