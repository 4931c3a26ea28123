// What the host serves the page: whether it is the desktop window, and the
// origins of its thumbnail and media-proxy schemes.
import { useEffect, useState } from 'preact/hooks';
import { host, schemeOrigin } from '../ipc';

export function useHost() {
  const [desktop, setDesktop] = useState(false);
  const [origins, setOrigins] = useState<{ thumb: string | null; proxy: string | null }>({ thumb: null, proxy: null });
  useEffect(() => {
    host().then((h) => setDesktop(h !== 'web'), () => {});
    schemeOrigin('rssthumb').then((thumb) => setOrigins((o) => ({ ...o, thumb })), () => {});
    schemeOrigin('viruvi').then((proxy) => setOrigins((o) => ({ ...o, proxy })), () => {});
  }, []);
  return { desktop, origins };
}
