// Code the first frame does not draw (the settings screen, the Markdown
// renderer) sits in chunks of its own: the bundle parsed before the first
// paint stays small. Each chunk is fetched when first drawn or once the first
// frame is up, whichever comes sooner.
import { useEffect, useState } from 'preact/hooks';

export interface Lazy<M> {
  load(): Promise<M>;
  // The module once loaded; undefined before.
  now(): M | undefined;
}

const handles: Lazy<unknown>[] = [];

export function lazy<M>(loader: () => Promise<M>): Lazy<M> {
  let module: M | undefined;
  let pending: Promise<M> | undefined;
  const handle: Lazy<M> = {
    load: () => (pending ??= loader().then(
      (m) => (module = m),
      (reason) => {
        // Asked again the next time it is drawn.
        pending = undefined;
        throw reason;
      },
    )),
    now: () => module,
  };
  handles.push(handle);
  return handle;
}

// The module, drawing again once it has come; nothing is fetched while it
// is not `wanted`.
export function useLazy<M>(handle: Lazy<M>, wanted = true): M | undefined {
  const [, setLoaded] = useState(0);
  const module = handle.now();
  useEffect(() => {
    if (module || !wanted) return;
    let live = true;
    handle.load().then(() => live && setLoaded((n) => n + 1), (reason) => console.warn(String(reason)));
    return () => {
      live = false;
    };
  }, [module, wanted]);
  return module;
}

// Fetches every chunk not drawn yet, so none is waited for when first needed.
export function loadAllLazy(): void {
  for (const handle of handles) handle.load().catch(() => {});
}
