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

let iconShown: string | undefined;
let iconHeld = true;
function show(theme: 'light' | 'dark'): void {
  document.documentElement.dataset.theme = theme;
  sendIcon();
}

// The window icon follows the theme; hosts without one refuse quietly.
function sendIcon(): void {
  const theme = document.documentElement.dataset.theme;
  if (iconHeld || !theme || iconShown === theme) return;
  iconShown = theme;
  invoke('set_window_icon', { theme }).catch(() => {});
}

// Sends the window icon, held until now. Setting it keeps the desktop host's
// main thread some 30 ms, which the first frame's calls would wait behind.
export function releaseWindowIcon(): void {
  iconHeld = false;
  sendIcon();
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
