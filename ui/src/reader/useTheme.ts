// The colour theme: the sidebar's button steps through system, light and
// dark; the settings screen may have chosen one while it was open.
import { useState } from 'preact/hooks';
import { applyTheme, themeChoice, type ThemeChoice } from '../theme';

export function useTheme() {
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice());
  const cycle = () => {
    const next: ThemeChoice = theme === 'system' ? 'light' : theme === 'light' ? 'dark' : 'system';
    applyTheme(next);
    setTheme(next);
  };
  // What is kept now, after the settings screen.
  const reread = () => setTheme(themeChoice());
  return { theme, cycle, reread };
}
