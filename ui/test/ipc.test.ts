import { afterEach, describe, expect, it, vi } from 'vitest';

// Stand-ins for the browser's event stream and WebSocket, driven by the test.
class FakeSource {
  static last: FakeSource;
  onmessage: ((e: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSource.last = this;
  }
  greet(socket?: number) {
    this.onmessage?.({ data: JSON.stringify({ kind: 'hello', socket }) });
  }
}

class FakeSocket {
  static made: FakeSocket[] = [];
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  answer(id: number, envelope: unknown) {
    this.onmessage?.({ data: `${id}\n${JSON.stringify(envelope)}` });
  }
}

async function load() {
  vi.resetModules();
  FakeSocket.made = [];
  const fetched: string[] = [];
  vi.stubGlobal('window', {});
  vi.stubGlobal('location', { hostname: '127.0.0.1' });
  vi.stubGlobal('EventSource', FakeSource);
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal('fetch', async (url: string) => {
    fetched.push(url);
    return { ok: true, json: async () => ({ ok: 'by fetch' }) };
  });
  const ipc = await import('../src/ipc');
  ipc.listen('nothing', () => {});  // makes the transport, and its event stream
  return { ipc, fetched };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('the web transport', () => {
  it('goes by fetch until the socket opens, then over it, each reply to its own call', async () => {
    const { ipc, fetched } = await load();
    const early = ipc.invoke('early');
    FakeSource.last.greet(4321);
    expect(await early).toBe('by fetch');
    expect(fetched).toEqual(['/__cmd/early']);
    const socket = FakeSocket.made[0];
    expect(socket.url).toBe('ws://127.0.0.1:4321/');

    socket.onopen?.();
    const one = ipc.invoke('one', { x: 1 });
    const two = ipc.invoke('two');
    await vi.waitFor(() => expect(socket.sent).toEqual(['1\none\n{"x":1}', '2\ntwo\n{}']));
    socket.answer(2, { err: 'nope' });
    socket.answer(1, { ok: 'first' });
    await expect(two).rejects.toBe('nope');
    expect(await one).toBe('first');
    // Bytes keep to fetch.
    expect(await ipc.invoke('bytes', new Uint8Array([1, 2]))).toBe('by fetch');
    expect(fetched).toEqual(['/__cmd/early', '/__cmd/bytes']);
  });

  it('fails the calls in flight when the socket closes, and opens it again at the next greeting', async () => {
    const { ipc, fetched } = await load();
    FakeSource.last.greet(4321);
    const socket = FakeSocket.made[0];
    socket.onopen?.();
    const lost = ipc.invoke('lost');
    await vi.waitFor(() => expect(socket.sent.length).toBe(1));
    socket.onclose?.();
    await expect(lost).rejects.toBe('the connection to the backend closed');
    expect(await ipc.invoke('after')).toBe('by fetch');
    expect(fetched).toEqual(['/__cmd/after']);
    FakeSource.last.greet(4322);
    expect(FakeSocket.made.map((s) => s.url)).toEqual(['ws://127.0.0.1:4321/', 'ws://127.0.0.1:4322/']);
  });

  it('keeps to fetch on a host that offers no socket', async () => {
    const { ipc, fetched } = await load();
    FakeSource.last.greet();
    expect(await ipc.invoke('plain')).toBe('by fetch');
    expect(FakeSocket.made).toEqual([]);
    expect(fetched).toEqual(['/__cmd/plain']);
  });
});
