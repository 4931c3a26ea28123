import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import {
  localServices as svc, qrImageSrc, qrPollDelay, QR_IMAGE_RETRIES, QR_POLL_MS, WEMP_FALLBACK_BASE,
  wempFeedUrl, type WereadBook,
} from './localServicesApi';
import { BridgeSection } from './BridgeSection';
import { DockerDiskPanel } from './DockerDiskPanel';
import { Notice, type NoticeState } from './Notice';

type Phase = 'idle' | 'waiting' | 'done';

// Docker, and the official-account service in it: deploy, sign in by QR code,
// then subscribe accounts from the bookshelf or from an article link.
export function LocalServicesSection() {
  const [docker, setDocker] = useState<NoticeState>({ kind: 'busy', text: '正在检查 Docker…' });
  const [dockerReady, setDockerReady] = useState(false);
  const [deploy, setDeploy] = useState<NoticeState>(null);
  const [deploying, setDeploying] = useState(false);
  const [base, setBase] = useState(WEMP_FALLBACK_BASE);
  const [phase, setPhase] = useState<Phase>('idle');
  const [qr, setQr] = useState<NoticeState>(null);
  const [image, setImage] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const [books, setBooks] = useState<WereadBook[] | null>(null);
  const [shelf, setShelf] = useState<NoticeState>(null);
  const [collecting, setCollecting] = useState<string | null>(null);
  const [added, setAdded] = useState<Set<string>>(new Set());
  const [link, setLink] = useState('');
  const [lookup, setLookup] = useState<NoticeState>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const baseRef = useRef(base);
  baseRef.current = base;
  const dockerReadyRef = useRef(dockerReady);
  dockerReadyRef.current = dockerReady;
  // The chip's verdict: deployments cannot work while it says Docker is down.
  const dockerDown = docker?.kind === 'error';
  const dockerDownReason = 'Docker 没有运行：请先点上面的「启动 Docker」';

  async function checkDocker() {
    try {
      const version = await svc.dockerVersion();
      dockerReadyRef.current = version !== null;
      setDockerReady(version !== null);
      setDocker(version !== null
        ? { kind: 'ok', text: `Docker 已就绪（${version || '版本未知'}）` }
        : { kind: 'error', text: '未检测到运行中的 Docker' });
    } catch {
      setDockerReady(false);
      setDocker({ kind: 'error', text: '未检测到 Docker' });
    }
  }

  async function startDocker() {
    setDocker({ kind: 'busy', text: '正在启动 Docker…' });
    let version: string | null = null;
    try {
      version = await svc.dockerAutostart();
    } catch {
      version = null;
    }
    dockerReadyRef.current = version !== null;
    setDockerReady(version !== null);
    setDocker(version !== null
      ? { kind: 'ok', text: `Docker 已就绪（${version || '版本未知'}）` }
      : { kind: 'error', text: 'Docker 未安装或没有启动' });
  }

  async function refreshBase(): Promise<string> {
    let next = WEMP_FALLBACK_BASE;
    try {
      next = await svc.serviceBaseUrl('we-mp-rss', 8001, 8001);
    } catch {
      next = WEMP_FALLBACK_BASE;
    }
    setBase(next);
    return next;
  }

  useEffect(() => {
    void checkDocker();
    void refreshBase();
  }, []);

  // The service is asked only when its panel opens: with nothing deployed the
  // question holds the client's lock through all the login's retries (about
  // 18 s), and every other call to the service waits behind it. Without a
  // running Docker there is no service to ask.
  async function askAuthStatus() {
    const at = await refreshBase();
    if (!dockerReadyRef.current) return;
    try {
      if (await svc.authStatus(at)) setPhase((p) => (p === 'idle' ? 'done' : p));
    } catch {
      // The panel stays idle, ready for a QR login.
    }
  }

  useEffect(() => {
    if (panelOpen) void askAuthStatus();
  }, [panelOpen]);

  // The QR poll, while waiting and only with the panel open: the next poll
  // is asked 2.5 s after the last one answered (longer after failures), so
  // polls never pile up behind a slow service; a poll still out when the
  // panel is closed and opened again is waited for, not sent twice.
  const pollOut = useRef<Promise<unknown> | null>(null);
  useEffect(() => {
    if (phase !== 'waiting' || !panelOpen) return;
    let stopped = false;
    let failures = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = (ms: number) => { timer = setTimeout(() => void poll(), ms); };
    async function poll() {
      if (pollOut.current) await pollOut.current.catch(() => undefined);
      if (stopped) return;
      const call = svc.qrStatus(baseRef.current);
      pollOut.current = call;
      try {
        const status = await call;
        failures = 0;
        if (stopped) return;
        if (status.login) {
          setPhase('done');
          setImage(null);
          setQr(null);
          return;
        }
        if (status.msg.includes('过期')) {
          setPhase('idle');
          setImage(null);
          setQr({ kind: 'error', text: '二维码已过期，请重新获取' });
          return;
        }
        later(QR_POLL_MS);
      } catch {
        failures += 1;
        if (!stopped) later(qrPollDelay(failures));
      } finally {
        if (pollOut.current === call) pollOut.current = null;
      }
    }
    later(QR_POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [phase, panelOpen]);

  useEffect(() => {
    if (phase === 'done' && books === null) void loadShelf();
  }, [phase]);

  async function onDeploy() {
    setDeploying(true);
    setDeploy({ kind: 'busy', text: '正在部署公众号服务…' });
    let deployed = false;
    try {
      setDeploy({ kind: 'ok', text: await svc.deployWemp() });
      deployed = true;
    } catch (reason) {
      setDeploy({ kind: 'error', text: errorText(reason) });
    } finally {
      setDeploying(false);
      await refreshBase();
    }
    // A fresh service answers at once: open its panel, or ask again in it.
    if (deployed) {
      dockerReadyRef.current = true;
      if (panelOpen) void askAuthStatus();
      else setPanelOpen(true);
    }
  }

  async function onQrStart() {
    setImage(null);
    setRetry(0);
    setQr({ kind: 'busy', text: '正在获取二维码…' });
    // A missing container or a stopped Docker is said at once, not after
    // the client's retries.
    let problem: string | null;
    try {
      problem = await svc.checkService('we-mp-rss');
    } catch (reason) {
      problem = errorText(reason);
    }
    if (problem !== null) {
      setPhase((p) => (p === 'waiting' ? 'idle' : p));
      setQr({ kind: 'error', text: problem });
      return;
    }
    setPhase('waiting');
    try {
      const reply = await svc.qrStart(base);
      setImage(reply.image_url);
      setQr({ kind: 'busy', text: '用微信扫码，并在手机上确认登录微信读书' });
    } catch (reason) {
      setPhase('idle');
      setQr({ kind: 'error', text: errorText(reason) });
    }
  }

  async function loadShelf() {
    setShelf({ kind: 'busy', text: '正在读取书架…' });
    try {
      setBooks(await svc.bookshelf(base));
      setShelf(null);
    } catch (reason) {
      setShelf({ kind: 'error', text: errorText(reason) });
    }
  }

  async function subscribe(id: string) {
    await api.addFeed(wempFeedUrl(base, id), null);
  }

  async function onCollect(book: WereadBook) {
    if (collecting !== null) return;
    setCollecting(book.book_id);
    try {
      await subscribe(await svc.collect(base, book));
      setAdded((s) => new Set(s).add(book.book_id));
      setShelf({ kind: 'ok', text: `已订阅「${book.title || book.book_id}」` });
    } catch (reason) {
      setShelf({ kind: 'error', text: errorText(reason) });
    } finally {
      setCollecting(null);
    }
  }

  async function onLookup() {
    const url = link.trim();
    if (!url) return;
    setLookup({ kind: 'busy', text: '正在识别公众号…' });
    try {
      const mp = await svc.mpByArticle(base, url);
      if (added.has(mp.mp_id)) {
        setLookup({ kind: 'ok', text: `「${mp.name || mp.mp_id}」已经订阅过了` });
        return;
      }
      await subscribe(await svc.add(base, mp));
      setAdded((s) => new Set(s).add(mp.mp_id));
      setLink('');
      setLookup({ kind: 'ok', text: `已订阅「${mp.name || mp.mp_id}」` });
    } catch (reason) {
      setLookup({ kind: 'error', text: errorText(reason) });
    }
  }

  return (
    <section class="settings-section" aria-labelledby="settings-local-services">
      <h2 id="settings-local-services">本地服务</h2>
      <div class="settings-row local-services-docker">
        <Notice state={docker} />
        <button type="button" onClick={() => void startDocker()} disabled={docker?.kind === 'busy'}>
          {dockerReady ? '重新检测 Docker' : '启动 Docker'}
        </button>
      </div>

      <DockerDiskPanel onMoved={() => void checkDocker()} />

      <h3>微信公众号服务</h3>
      <p class="settings-hint">服务地址：<code>{base}</code>（只在本机 127.0.0.1 上开放）</p>
      <div class="settings-row">
        <button type="button" onClick={() => void onDeploy()} disabled={deploying || dockerDown}
          aria-busy={deploying} title={dockerDown ? dockerDownReason : undefined}
          aria-describedby={dockerDown ? 'wemp-deploy-why' : undefined}>
          部署公众号服务
        </button>
        {dockerDown && <span id="wemp-deploy-why" class="settings-hint">{dockerDownReason}</span>}
      </div>
      <Notice state={deploy} />

      <details class="local-services-panel" open={panelOpen}
        onToggle={(e) => setPanelOpen((e.currentTarget as HTMLDetailsElement).open)}>
        <summary>登录与订阅</summary>
        <div class="settings-row" aria-label="扫码登录">
          {phase === 'done' && <span role="status">授权成功，可以添加公众号了</span>}
          <button type="button" onClick={() => void onQrStart()} disabled={qr?.kind === 'busy' && phase !== 'waiting'}>
            {phase === 'done' ? '重新扫码' : '获取二维码'}
          </button>
        </div>
        {image && (
          <img class="local-services-qr" alt="登录二维码" width={200} height={200}
            src={qrImageSrc(image, retry)}
            onError={() => {
              if (retry < QR_IMAGE_RETRIES) setTimeout(() => setRetry((r) => r + 1), 1000);
            }} />
        )}
        <Notice state={qr} />

        {phase === 'done' && (
          <div aria-label="书架">
            <div class="settings-row">
              <h3>书架上的公众号</h3>
              <button type="button" onClick={() => void loadShelf()}>刷新书架</button>
            </div>
            <Notice state={shelf} />
            {books && books.length === 0 && <p>书架上没有公众号</p>}
            {books && books.length > 0 && (
              <ul class="local-services-shelf" aria-label="书架公众号">
                {books.map((b) => (
                  <li key={b.book_id} aria-label={b.title || b.book_id}>
                    {b.cover && <img src={b.cover} alt="" width={40} height={40} />}
                    <span class="settings-grow">
                      <strong>{b.title || b.book_id}</strong>
                      {b.intro && <small> {b.intro}</small>}
                    </span>
                    <button type="button" disabled={added.has(b.book_id) || collecting !== null}
                      onClick={() => void onCollect(b)}>
                      {added.has(b.book_id) ? '已订阅' : collecting === b.book_id ? '订阅中…' : '订阅'}
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <form class="settings-row" aria-label="按文章链接添加"
              onSubmit={(e) => {
                e.preventDefault();
                void onLookup();
              }}>
              <label class="settings-field settings-grow" for="wemp-article-link">
                <span>公众号文章链接</span>
                <input id="wemp-article-link" type="text" value={link} spellcheck={false}
                  placeholder="https://mp.weixin.qq.com/s/..."
                  onInput={(e) => setLink((e.target as HTMLInputElement).value)} />
              </label>
              <button type="submit">添加公众号</button>
            </form>
            <Notice state={lookup} />
          </div>
        )}
      </details>

      <BridgeSection dockerDown={dockerDown} dockerDownReason={dockerDownReason} />
    </section>
  );
}
