import { describe, expect, it } from 'vitest';
import { proxyUrl, retargetProxy, thumbFallback, thumbUrl, unproxy } from '../src/reader/urls';

const P = 'http://127.0.0.1:9/__scheme/viruvi';
const T = 'http://127.0.0.1:9/__scheme/rssthumb';
const img = 'https://img.example/a b.png?x=1&y=2';

describe('scheme addresses', () => {
  it('encodes the picture as one query value and leaves data and proxied addresses alone', () => {
    expect(thumbUrl(img, T)).toBe(`${T}/?u=https%3A%2F%2Fimg.example%2Fa%20b.png%3Fx%3D1%26y%3D2`);
    expect(proxyUrl(img, P)).toBe(`${P}/?u=https%3A%2F%2Fimg.example%2Fa%20b.png%3Fx%3D1%26y%3D2`);
    expect(thumbUrl('data:image/png;base64,AA', T)).toBe('data:image/png;base64,AA');
    expect(proxyUrl('data:image/png;base64,AA', P)).toBe('data:image/png;base64,AA');
    expect(proxyUrl(proxyUrl(img, P), P)).toBe(proxyUrl(img, P));
  });

  it('falls back to the proxy only for feeds that route media through it', () => {
    expect(thumbFallback(img, true, P)).toBe(proxyUrl(img, P));
    expect(thumbFallback(img, false, P)).toBe(img);
  });

  it('moves the backend markup to this host and back to the picture for opening', () => {
    const html = '<img src="http://viruvi.localhost/?u=https%3A%2F%2Fa.example%2F1.png">';
    const moved = retargetProxy(html, P);
    expect(moved).toBe(`<img src="${P}/?u=https%3A%2F%2Fa.example%2F1.png">`);
    expect(unproxy(`${P}/?u=https%3A%2F%2Fa.example%2F1.png`, P)).toBe('https://a.example/1.png');
    expect(unproxy('https://a.example/page', P)).toBe('https://a.example/page');
  });
});
