// The one way the interface reaches the backend, whatever host carries it:
// invoke(name, args) for commands, listen(event, cb) for events, Channel for
// per-call message streams, and the shell's own window services. Scheme URLs
// are built from schemeOrigin(), never from a fixed host name.

type Envelope = { ok?: unknown; err?: unknown };
type Message =
  | { kind: 'hello'; socket?: number }
  | { kind: 'event'; event: string; payload: unknown }
  | { kind: 'channel'; id: number; payload: unknown }
  | { kind: 'window-closed'; label: string };

interface Transport {
  ready: Promise<void>;
  call(name: string, body: string | Uint8Array): Promise<Envelope>;
}

// What the desktop host injects into the top-level document only.
interface DesktopBridge {
  call(name: string, body: string, bytes: boolean): Promise<string>;
  setReceiver(receiver: (message: Message) => void): void;
}

declare global {
  interface Window {
    __TL_DESKTOP__?: DesktopBridge;
  }
}

const eventListeners = new Map<string, Set<(payload: unknown) => void>>();
const channels = new Map<number, (payload: unknown) => void>();

function receive(message: Message): void {
  if (message.kind === 'event') {
    for (const cb of eventListeners.get(message.event) ?? []) cb(message.payload);
  } else if (message.kind === 'channel') {
    channels.get(message.id)?.(message.payload);
  }
}

function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

function desktopTransport(bridge: DesktopBridge): Transport {
  bridge.setReceiver(receive);
  return {
    ready: Promise.resolve(),
    async call(name, body) {
      const isBytes = body instanceof Uint8Array;
      const text = await bridge.call(name, isBytes ? bytesToBase64(body) : body, isBytes);
      return JSON.parse(text) as Envelope;
    },
  };
}

// The web host's command socket: one message each way per call, where a
// fetch costs the browser several times as much. Calls in flight when it
// closes fail (they may have run); later ones go by fetch until the event
// stream's next greeting opens it again.
class CommandSocket {
  private ws: WebSocket | null = null;
  private open = false;
  private nextId = 1;
  private pending = new Map<number, (envelope: Envelope) => void>();

  connect(port: number): void {
    if (this.ws) return;
    const ws = new WebSocket(`ws://${location.hostname}:${port}/`);
    this.ws = ws;
    ws.onopen = () => (this.open = true);
    ws.onmessage = (e: MessageEvent<string>) => {
      const cut = e.data.indexOf('\n');
      const id = Number(e.data.slice(0, cut));
      const done = this.pending.get(id);
      if (!done) return;
      this.pending.delete(id);
      done(JSON.parse(e.data.slice(cut + 1)) as Envelope);
    };
    ws.onclose = () => {
      this.ws = null;
      this.open = false;
      for (const done of this.pending.values()) done({ err: 'the connection to the backend closed' });
      this.pending.clear();
    };
  }

  // The call's envelope, or null when the socket is not open.
  call(name: string, body: string): Promise<Envelope> | null {
    if (!this.open || !this.ws) return null;
    const id = this.nextId++;
    const ws = this.ws;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      ws.send(`${id}\n${name}\n${body}`);
    });
  }
}

function webTransport(): Transport {
  let opened: () => void = () => {};
  const ready = new Promise<void>((resolve) => (opened = resolve));
  const socket = new CommandSocket();
  const source = new EventSource('/__events');
  source.onmessage = (e: MessageEvent<string>) => {
    const message = JSON.parse(e.data) as Message;
    if (message.kind === 'hello') {
      if (message.socket) socket.connect(message.socket);
      opened();
    } else receive(message);
  };
  return {
    ready,
    async call(name, body) {
      const isBytes = body instanceof Uint8Array;
      const sent = isBytes ? null : socket.call(name, body as string);
      if (sent) return sent;
      const res = await fetch(`/__cmd/${encodeURIComponent(name)}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': isBytes ? 'application/octet-stream' : 'application/json' },
        body: isBytes ? (body as BlobPart) : body,
      });
      if (!res.ok) return { err: `shell answered HTTP ${res.status}` };
      return (await res.json()) as Envelope;
    },
  };
}

let transport: Transport | undefined;
function current(): Transport {
  transport ??= window.__TL_DESKTOP__ ? desktopTransport(window.__TL_DESKTOP__) : webTransport();
  return transport;
}

// Calls a command; resolves with its value or rejects with its failure
// (a plain string for the backend's own texts).
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> | Uint8Array = {},
): Promise<T> {
  const t = current();
  // Events and channel messages travel apart from replies: wait until they
  // can be received before anything is asked.
  await t.ready;
  const env = await t.call(name, args instanceof Uint8Array ? args : JSON.stringify(args));
  if ('err' in env) throw env.err;
  return env.ok as T;
}

// Calls `cb` with each payload of `event`; returns the function that stops it.
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  current();
  const set = eventListeners.get(event) ?? new Set();
  set.add(cb as (payload: unknown) => void);
  eventListeners.set(event, set);
  return () => set.delete(cb as (payload: unknown) => void);
}

// A per-call stream: pass it as a command argument; messages arrive in order.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    current();
    const words = new Uint32Array(2);
    do {
      crypto.getRandomValues(words);
      // 53 bits: exact in a JS number and in the backend's integer.
      this.id = (words[0] & 0x1fffff) * 2 ** 32 + words[1];
    } while (this.id === 0 || channels.has(this.id));
    this.onmessage = onmessage;
    channels.set(this.id, (payload) => this.onmessage(payload as T));
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

let origins: Promise<Record<string, string>> | undefined;
// The base URL of a custom scheme as this host serves it (no trailing "/").
export async function schemeOrigin(scheme: string): Promise<string> {
  origins ??= invoke<Record<string, string>>('shell:scheme_origins');
  const all = await origins;
  const origin = all[scheme];
  if (origin === undefined) throw new Error(`unknown scheme ${scheme}`);
  return origin;
}

// The shell's own operations on the calling window.
export const appWindow = {
  minimize: () => invoke<null>('shell:window_minimize'),
  toggleMaximize: () => invoke<null>('shell:window_toggle_maximize'),
  close: () => invoke<null>('shell:window_close'),
  startDragging: () => invoke<null>('shell:window_start_dragging'),
  isMaximized: () => invoke<boolean>('shell:window_is_maximized'),
  setFullscreen: (on: boolean) => invoke<null>('shell:window_set_fullscreen', { on }),
};

let hostName: Promise<string> | undefined;
// Which host carries the page ("web" for a browser tab); asked once.
export function host(): Promise<string> {
  hostName ??= invoke<string>('shell:host').catch((e) => {
    hostName = undefined;
    throw e;
  });
  return hostName;
}

// Opens a web address for the user to read. A page on the web host is
// already in the user's browser, and the server's opener would show the page
// on a machine the user may not be at: there it opens in a new tab.
export async function openUrl(url: string): Promise<null> {
  if ((await host()) === 'web') {
    window.open(url, '_blank', 'noopener,noreferrer');
    return null;
  }
  return invoke<null>('shell:open_url', { url });
}
