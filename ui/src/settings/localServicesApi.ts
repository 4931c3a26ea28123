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
};

export const WEMP_FALLBACK_BASE = 'http://localhost:8001';
export const QR_POLL_MS = 2500;
export const QR_IMAGE_RETRIES = 15;

// The service's feed of one account.
export const wempFeedUrl = (base: string, id: string) => `${base}/rss/${id}`;

// The QR image with the retry counter as one more query parameter.
export function qrImageSrc(imageUrl: string, retry: number): string {
  return `${imageUrl}${imageUrl.includes('?') ? '&' : '?'}r=${retry}`;
}
