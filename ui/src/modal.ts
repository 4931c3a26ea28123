// What every dialog does with the keyboard: it takes the focus when it
// opens, keeps Tab and Shift+Tab inside itself, closes on Esc, and gives
// the focus back to where it was when it goes.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), '
  + 'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

const focusables = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);

// Spread the result on the dialog's element.
export function useModal<T extends HTMLElement>(onClose: () => void): {
  ref: RefObject<T>; tabIndex: number; onKeyDown(e: KeyboardEvent): void;
} {
  const ref = useRef<T>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Before the first paint: a key pressed as the dialog shows already reaches it.
  useLayoutEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    const root = ref.current;
    if (!root) return;
    (focusables(root)[0] ?? root).focus();
    // A redraw that moves or replaces the focused element drops the focus to
    // the page's body, where Esc and Tab no longer reach the dialog: it comes
    // back to that element, or to the dialog.
    let last: HTMLElement | null = null;
    const onFocusIn = (e: FocusEvent) => void (last = e.target as HTMLElement);
    root.addEventListener('focusin', onFocusIn);
    const keeper = new MutationObserver(() => {
      const now = document.activeElement;
      if (now && now !== document.body) return;
      (last?.isConnected && root.contains(last) ? last : root).focus();
    });
    keeper.observe(root, { childList: true, subtree: true });
    return () => {
      keeper.disconnect();
      root.removeEventListener('focusin', onFocusIn);
      if (back?.isConnected) back.focus();
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    const root = ref.current;
    if (!root) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close.current();
    } else if (e.key === 'Tab') {
      const all = focusables(root);
      if (all.length === 0) {
        e.preventDefault();
        return;
      }
      const at = all.indexOf(document.activeElement as HTMLElement);
      const to = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : (at === all.length - 1 ? 0 : at + 1);
      e.preventDefault();
      all[to].focus();
    }
  };
  // -1: the dialog itself can hold the focus when nothing in it can.
  return { ref, tabIndex: -1, onKeyDown };
}
