// The colour theme: "system" follows the desktop's light or dark preference
// and keeps following it; "light" and "dark" hold whatever the desktop says.
import { invoke } from './ipc';

export type ThemeChoice = 'system' | 'light' | 'dark';

const KEY = 'tl-theme';
const darkQuery = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : undefined;
let following = false;

function paint(choice: ThemeChoice): void {
  const dark = choice === 'dark' || (choice === 'system' && darkQuery?.matches === true);
  const theme = dark ? 'dark' : 'light';
  document.documentElement.dataset.theme = theme;
  // The web host has no window icon; a failure changes nothing on screen.
  void invoke('set_window_icon', { theme }).catch(() => {});
}

function savedTheme(): ThemeChoice {
  const stored = localStorage.getItem(KEY);
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function applyTheme(choice: ThemeChoice): void {
  localStorage.setItem(KEY, choice);
  paint(choice);
  if (!following && darkQuery) {
    following = true;
    darkQuery.addEventListener('change', () => {
      if (savedTheme() === 'system') paint('system');
    });
  }
}
