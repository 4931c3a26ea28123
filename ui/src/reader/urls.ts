// Addresses of the backend's image schemes, built from the origin the host
// gives for each scheme (no trailing "/").

// Where the backend's rewritten markup points when the host serves the proxy
// at an origin of its own.
export const DEFAULT_PROXY_ORIGIN = 'http://viruvi.localhost';

export function proxyUrl(url: string, proxyOrigin: string): string {
  if (url.startsWith('data:') || url.startsWith(`${proxyOrigin}/?u=`)) return url;
  return `${proxyOrigin}/?u=${encodeURIComponent(url)}`;
}

export function thumbUrl(url: string, thumbOrigin: string): string {
  if (url.startsWith('data:')) return url;
  return `${thumbOrigin}/?u=${encodeURIComponent(url)}`;
}

// What a failed thumbnail falls back to: the proxied picture for feeds that
// route media through the proxy, else the picture itself.
export function thumbFallback(url: string, mediaProxy: boolean, proxyOrigin: string): string {
  return mediaProxy ? proxyUrl(url, proxyOrigin) : url;
}

// Proxied media in the backend's markup, moved to the origin this host uses.
export function retargetProxy(html: string, proxyOrigin: string): string {
  if (proxyOrigin === DEFAULT_PROXY_ORIGIN) return html;
  return html.split(`${DEFAULT_PROXY_ORIGIN}/?u=`).join(`${proxyOrigin}/?u=`);
}

// A proxied address back to the picture's own, for opening it outside.
export function unproxy(url: string, proxyOrigin: string): string {
  for (const origin of [proxyOrigin, DEFAULT_PROXY_ORIGIN]) {
    if (url.startsWith(`${origin}/?`)) {
      const u = new URLSearchParams(url.slice(origin.length + 2)).get('u');
      if (u !== null) return u;
    }
  }
  return url;
}

// Where stored chapter markup points for a book's files; the host serves the
// ebook scheme at an origin (and port) of its own.
export const STORED_EBOOK_ORIGIN = 'http://ebook.localhost';

// A book's files in the backend's markup, moved to the origin this host uses.
export function retargetEbook(html: string, ebookOrigin: string): string {
  if (ebookOrigin === STORED_EBOOK_ORIGIN) return html;
  return html.split(`${STORED_EBOOK_ORIGIN}/`).join(`${ebookOrigin}/`);
}
