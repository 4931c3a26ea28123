// The settings screen in place of the panes, opened at a section or at the
// start, and the theme it or the sidebar's button chooses.
import { useRef, useState } from 'preact/hooks';
import { applyTheme, themeChoice, type ThemeChoice } from '../theme';

export function useSettingsScreen({ onClosed }: {
  // What the settings may have changed is read again.
  onClosed(): void;
}) {
  const [open, setOpen] = useState(false);
  // The section the settings open at, when they are opened for one.
  const [section, setSection] = useState<string | null>(null);
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice());
  // For the key handler, which is set up once.
  const isOpen = useRef(open);
  isOpen.current = open;

  const show = (at: string | null = null) => { setSection(at); setOpen(true); };
  const close = () => {
    setOpen(false);
    setTheme(themeChoice());
    onClosed();
  };
  const cycleTheme = () => {
    const next: ThemeChoice = theme === 'system' ? 'light' : theme === 'light' ? 'dark' : 'system';
    applyTheme(next);
    setTheme(next);
  };
  return { open, isOpen, section, show, close, theme, cycleTheme };
}

export type SettingsScreen = ReturnType<typeof useSettingsScreen>;
