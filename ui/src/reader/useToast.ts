// The one line of news at the bottom: what an action did or why it failed,
// with an undo while the action can still be taken back.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../api';

// How long mark-all-read can be taken back.
export const UNDO_MS = 6000;

export type Toast = { text: string; error: boolean; undo?: () => Promise<void> };

export function useToast() {
  const [toast, setToast] = useState<Toast | null>(null);
  const say = (text: string, error = false) => setToast({ text, error });
  const fail = (e: unknown) => say(errorText(e), true);
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), toast.undo ? UNDO_MS : toast.error ? 8000 : 3000);
    return () => clearTimeout(t);
  }, [toast]);
  return { toast, setToast, say, fail };
}

export type Toaster = ReturnType<typeof useToast>;
