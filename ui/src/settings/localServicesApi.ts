// The local-services commands: Docker status and start, the official-account
// service's deployment and base address, and its QR login, bookshelf, account
// lookup and collection. Records travel back to the backend unchanged.
import { invoke } from '../ipc';

export type WereadBook = { book_id: string; title: string; author: string; cover: string; intro: string };
export type MpFromArticle = { mp_id: string; name: string; logo: string; biz: string };
export type QrStartReply = { image_url: string; message: string };
export type QrStatusReply = { login: boolean; msg: string };

export const localServices = {
  dockerVersion: () => invoke<string | null>('docker_version'),
  dockerAutostart: () => invoke<string | null>('docker_autostart'),
  serviceBaseUrl: (name: string, containerPort: number, fallbackPort: number) =>
    invoke<string>('service_base_url', { name, containerPort, fallbackPort }),
  deployWemp: () => invoke<string>('deploy_wemp'),
  authStatus: (base: string) => invoke<boolean>('wemp_auth_status', { base }),
  qrStart: (base: string) => invoke<QrStartReply>('wemp_qr_start', { base }),
  qrStatus: (base: string) => invoke<QrStatusReply>('wemp_qr_status', { base }),
  bookshelf: (base: string) => invoke<WereadBook[]>('wemp_bookshelf', { base }),
  collect: (base: string, book: WereadBook) => invoke<string>('wemp_collect', { base, book }),
  mpByArticle: (base: string, url: string) => invoke<MpFromArticle>('wemp_mp_by_article', { base, url }),
  add: (base: string, mp: MpFromArticle) => invoke<string>('wemp_add', { base, mp }),
  // Null when the container runs; else what is wrong and what to do, at once.
  checkService: (name: 'we-mp-rss' | 'rss-bridge') => invoke<string | null>('check_service', { name }),
};

export const WEMP_FALLBACK_BASE = 'http://localhost:8001';
export const QR_POLL_MS = 2500;
export const QR_IMAGE_RETRIES = 15;
export const QR_POLL_MAX_MS = 30000;

// The pause before the next poll: the interval, doubled after each failure
// in a row (a stopped service is not asked every 2.5 s), at most 30 s.
export function qrPollDelay(failures: number): number {
  return Math.min(QR_POLL_MAX_MS, QR_POLL_MS * 2 ** Math.min(failures, 10));
}

// The service's feed of one account.
export const wempFeedUrl = (base: string, id: string) => `${base}/rss/${id}`;

// The QR image with the retry counter as one more query parameter.
export function qrImageSrc(imageUrl: string, retry: number): string {
  return `${imageUrl}${imageUrl.includes('?') ? '&' : '?'}r=${retry}`;
}
