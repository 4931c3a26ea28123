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

// An upload's progress: bytes sent so far, of the whole.
export type Progress = (sent: number, total: number) => void;

interface Transport {
  ready: Promise<void>;
  call(name: string, body: string | Uint8Array): Promise<Envelope>;
  upload(name: string, args: Record<string, unknown>, file: Blob, progress?: Progress): Promise<Envelope>;
}

// Larger arguments go by fetch: the socket closes on a message over its
// limit, failing every call in flight with it.
const SOCKET_MAX_BODY = 1 << 20;
// An upload and the command behind it (a book's import, an archive's check).
const UPLOAD_DEADLINE_MS = 30 * 60 * 1000;

// A refusal of the web host, as the person should read it.
function httpFailure(status: number): Envelope {
  if (status === 403)
    return { err: '与程序的会话已失效：请用程序新打印的地址重新打开页面 (HTTP 403)' };
  return { err: `shell answered HTTP ${status}` };
}

// JSON with everything past ASCII escaped, so that it can travel in a header.
function asciiJson(value: unknown): string {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

// A bytes call by XMLHttpRequest, the one request that reports upload
// progress: the file streams from the disk, its arguments ride in a header.
function xhrUpload(name: string, args: Record<string, unknown>, file: Blob, progress?: Progress): Promise<Envelope> {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/__cmd/${encodeURIComponent(name)}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.setRequestHeader('X-Tl-Args', asciiJson(args));
    xhr.timeout = UPLOAD_DEADLINE_MS;
    xhr.upload.onprogress = (e) => progress?.(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      try {
        const envelope = JSON.parse(xhr.responseText) as Envelope;
        if (envelope && typeof envelope === 'object' && ('ok' in envelope || 'err' in envelope))
          return resolve(envelope);
      } catch {
        // not an envelope: say what the host answered
      }
      resolve(httpFailure(xhr.status));
    };
    xhr.onerror = () => resolve({ err: '上传中断：与程序的连接已断开' });
    xhr.ontimeout = () => resolve({ err: '上传超时' });
    xhr.send(file);
  });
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
    // The desktop program reads chosen files by path; it never uploads.
    upload: async () => ({ err: '桌面程序通过文件对话框读取文件' }),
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
    let ws: WebSocket;
    try {
      ws = new WebSocket(`ws://${location.hostname}:${port}/`);
    } catch {
      // A restarted program's new socket, outside this page's policy: keep to fetch.
      return;
    }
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
  // A refused stream (the host busy, or going) is not retried by the
  // browser: the page draws without it and opens another a moment later.
  const listen = () => {
    const source = new EventSource('/__events');
    source.onmessage = (e: MessageEvent<string>) => {
      const message = JSON.parse(e.data) as Message;
      if (message.kind === 'hello') {
        if (message.socket) socket.connect(message.socket);
        opened();
      } else receive(message);
    };
    source.onerror = () => {
      if (source.readyState !== EventSource.CLOSED) return;
      opened();
      setTimeout(listen, 1000);
    };
  };
  listen();
  return {
    ready,
    async call(name, body) {
      const isBytes = body instanceof Uint8Array;
      const sent = isBytes || body.length > SOCKET_MAX_BODY ? null : socket.call(name, body as string);
      if (sent) return sent;
      const res = await fetch(`/__cmd/${encodeURIComponent(name)}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': isBytes ? 'application/octet-stream' : 'application/json' },
        body: isBytes ? (body as BlobPart) : body,
      });
      if (!res.ok) return httpFailure(res.status);
      return (await res.json()) as Envelope;
    },
    upload: xhrUpload,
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

// Calls a command with the bytes of `file` (a file input's pick, read from
// the disk as it goes) and `args` beside them; `progress` follows the upload.
export async function invokeUpload<T = unknown>(
  name: string,
  args: Record<string, unknown>,
  file: Blob,
  progress?: Progress,
): Promise<T> {
  const t = current();
  await t.ready;
  const env = await t.upload(name, args, file, progress);
  if ('err' in env) throw env.err;
  return env.ok as T;
}

// After a restart of the program behind the web host: resolves true once
// the new run answers a call (the old one answers none after its restart
// was asked), false when none answered within `deadlineMs`.
export async function waitForRestartedBackend(deadlineMs: number): Promise<boolean> {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    try {
      const res = await fetch('/__cmd/shell:host', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
        signal: AbortSignal.timeout(Math.max(1, until - Date.now())),
      });
      if (res.ok && 'ok' in ((await res.json()) as Envelope)) return true;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  return false;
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
