// Drawn marks for buttons whose text glyphs the shipped fonts lack or draw
// differently: WenQuanYi Micro Hei gives "✓" the shape of a root sign.
export function MarkAllReadIcon() {
  return (
    <svg class="icon icon-mark-all" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1 8.5l3 3 6-7 M6.5 11.5l0.5 0.5 7-8" />
    </svg>
  );
}

export function CheckIcon() {
  return (
    <svg class="icon icon-check" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M2.5 8.5l3.5 3.5 7.5-8.5" />
    </svg>
  );
}
