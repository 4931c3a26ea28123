import type { ComponentChildren } from 'preact';

export type NoticeState = { kind: 'ok' | 'error' | 'busy'; text: string } | null;

// Results are announced politely; failures interrupt, and show the
// backend's text exactly as it came.
export function Notice({ state, children }: { state: NoticeState; children?: ComponentChildren }) {
  if (!state) return null;
  return (
    <div class={`settings-notice settings-notice-${state.kind}`} role={state.kind === 'error' ? 'alert' : 'status'}>
      {state.text}
      {children}
    </div>
  );
}
