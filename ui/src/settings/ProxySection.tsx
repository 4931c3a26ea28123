import { useEffect, useState } from 'preact/hooks';
import { errorText, getProxy, setProxy, setProxyMode, testProxy, type ProxyInfo, type ProxyMode } from './api';
import { proxyTestTarget, proxyUrlArg } from './logic';
import { Notice, type NoticeState } from './Notice';

const MODES: [ProxyMode, string, string][] = [
  ['auto', '自动', '使用系统代理设置'],
  ['manual', '手动', '使用下面填写的代理'],
  ['off', '关闭', '不使用代理'],
];

export function ProxySection() {
  const [info, setInfo] = useState<ProxyInfo | null>(null);
  const [typed, setTyped] = useState('');
  const [notice, setNotice] = useState<NoticeState>(null);
  // A test's line with the address it went through: it holds only while that
  // address is still the one a test would use (not after switching to 关闭).
  const [test, setTest] = useState<{ target: string; state: NoticeState } | null>(null);
  // The address the backend last refused, kept in the field for correcting.
  const [refused, setRefused] = useState<string | null>(null);

  async function reload(takeUrl: boolean) {
    try {
      const next = await getProxy();
      setInfo(next);
      if (takeUrl) setTyped(next.manual_url ?? '');
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }
  useEffect(() => void reload(true), []);

  async function run(work: () => Promise<unknown>, done: string, takeUrl: boolean): Promise<boolean> {
    setNotice({ kind: 'busy', text: '正在应用…' });
    try {
      await work();
      setNotice({ kind: 'ok', text: done });
      await reload(takeUrl);
      return true;
    } catch (reason) {
      // The typed address stays for correcting.
      setNotice({ kind: 'error', text: errorText(reason) });
      await reload(false);
      return false;
    }
  }

  const mode = info?.mode ?? 'auto';
  // A refused address is not the proxy in use: until it is edited, the row
  // and the test go through the stored one, which stayed valid.
  const asTyped = refused === null || typed.trim() !== refused;
  const target = proxyTestTarget(mode, asTyped ? typed : (info?.manual_url ?? ''), info);

  async function onTest() {
    if (target === null) return;
    const tell = (state: NoticeState) => setTest({ target, state });
    tell({ kind: 'busy', text: '正在测试…' });
    try {
      tell({ kind: 'ok', text: `${await testProxy(target)} ms` });
    } catch (reason) {
      tell({ kind: 'error', text: errorText(reason) });
    }
  }
  const shownTest = test !== null && test.target === target ? test.state : null;

  return (
    <section class="settings-section" aria-labelledby="settings-proxy">
      <h2 id="settings-proxy">网络代理</h2>
      <fieldset class="settings-choices" disabled={info === null}>
        <legend>代理模式</legend>
        {MODES.map(([value, name, hint]) => (
          <label key={value} class="settings-choice">
            <input type="radio" name="proxy-mode" value={value} checked={mode === value}
              onChange={() => {
                setInfo((i) => i && { ...i, mode: value });
                void run(() => setProxyMode(value), `已切换为${name}`, false);
              }} />
            <span>{name}</span>
            <small>{hint}</small>
          </label>
        ))}
      </fieldset>
      <form class="settings-row" aria-label="手动代理"
        onSubmit={(e) => {
          e.preventDefault();
          const sent = typed.trim();
          void run(() => setProxy(proxyUrlArg(typed)), proxyUrlArg(typed) ? '代理地址已保存' : '代理地址已清除', true)
            .then((saved) => setRefused(saved ? null : sent));
        }}>
        <label class="settings-field settings-grow" for="proxy-url">
          <span>代理地址</span>
          <input id="proxy-url" type="text" value={typed} spellcheck={false}
            placeholder="http://127.0.0.1:7897 或 socks5://127.0.0.1:10808"
            onInput={(e) => setTyped(e.currentTarget.value)} />
        </label>
        <button type="submit">保存地址</button>
      </form>
      <Notice state={notice} />
      <dl class="settings-facts">
        <dt>系统代理</dt>
        <dd class="settings-mono">{info ? (info.detected ?? '未检测到') : '…'}</dd>
        <dt>当前生效</dt>
        <dd class="settings-mono">{info ? (info.effective ?? '无') : '…'}</dd>
      </dl>
      <div class="settings-row">
        <button type="button" onClick={() => void run(() => setProxyMode('auto'), '已重新检测系统代理', false)}>
          重新检测
        </button>
        <button type="button" disabled={target === null || shownTest?.kind === 'busy'} onClick={() => void onTest()}>
          测试连接
        </button>
        {target !== null && <span class="settings-hint">通过 <span class="settings-mono">{target}</span></span>}
      </div>
      <Notice state={shownTest} />
    </section>
  );
}
