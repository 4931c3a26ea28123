// The colour theme: "system" follows the desktop's light or dark preference,
// the other two hold whatever the desktop says. The choice lives in
// localStorage; <html data-theme> carries the theme in force for the styles.
import { invoke } from './ipc';

export type ThemeChoice = 'system' | 'light' | 'dark';
const KEY = 'tl-theme';
const dark = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;

export function themeChoice(): ThemeChoice {
  const saved = localStorage.getItem(KEY);
  return saved === 'light' || saved === 'dark' ? saved : 'system';
}

function effective(choice: ThemeChoice): 'light' | 'dark' {
  if (choice !== 'system') return choice;
  return dark?.matches ? 'dark' : 'light';
}

let shown: string | undefined;
function show(theme: 'light' | 'dark'): void {
  document.documentElement.dataset.theme = theme;
  if (shown === theme) return;
  shown = theme;
  // The window icon follows the theme; hosts without one refuse quietly.
  invoke('set_window_icon', { theme }).catch(() => {});
}

export function applyTheme(choice: ThemeChoice): void {
  localStorage.setItem(KEY, choice);
  show(effective(choice));
}

// Applies the saved choice now and again whenever the desktop switches.
export function startTheme(): void {
  show(effective(themeChoice()));
  dark?.addEventListener('change', () => show(effective(themeChoice())));
}
