// The settings screen in place of the panes, opened at a section or at the start.
import { useRef, useState } from 'preact/hooks';

export function useSettingsScreen({ onClosed }: {
  // What the settings may have changed is read again.
  onClosed(): void;
}) {
  const [open, setOpen] = useState(false);
  // The section the settings open at, when they are opened for one.
  const [section, setSection] = useState<string | null>(null);
  // For the key handler, which is set up once.
  const isOpen = useRef(open);
  isOpen.current = open;

  const show = (at: string | null = null) => { setSection(at); setOpen(true); };
  const close = () => {
    setOpen(false);
    onClosed();
  };
  return { open, isOpen, section, show, close };
}

export type SettingsScreen = ReturnType<typeof useSettingsScreen>;
