import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { localServices } from './localServicesApi';
import { Notice, type NoticeState } from './Notice';
import { BRIDGE_FALLBACK_BASE, xAccountFeedUrl, xBridge } from './xBridgeApi';

// The question before the stored X login is cleared, as the fields stand: the clear
// button asks it whatever they hold.
function clearQuestion(typed: boolean): string {
  const ask = '要清除已保存的 X 登录态吗？清除后回到访客模式。';
  return typed ? `${ask}输入框里填写的内容不会保存。` : `两个输入框都是空的：${ask}`;
}

// RSS-Bridge with the program's X client: deploy it, keep the X login (two
// cookies that are stored sealed and never shown back), check the login,
// and subscribe an X account's feed through the bridge.
export function BridgeSection({ dockerDown = false, dockerDownReason = '' }: {
  dockerDown?: boolean; dockerDownReason?: string;
}) {
  const [base, setBase] = useState(BRIDGE_FALLBACK_BASE);
  const [deploy, setDeploy] = useState<NoticeState>(null);
  const [deploying, setDeploying] = useState(false);
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [token, setToken] = useState('');
  const [ct0, setCt0] = useState('');
  const [login, setLogin] = useState<NoticeState>(null);
  const [account, setAccount] = useState('');
  const [subscribe, setSubscribe] = useState<NoticeState>(null);
  const [confirmClear, setConfirmClear] = useState(false);

  async function refreshBase(): Promise<string> {
    let next = BRIDGE_FALLBACK_BASE;
    try {
      next = await localServices.serviceBaseUrl('rss-bridge', 80, 3000);
    } catch {
      next = BRIDGE_FALLBACK_BASE;
    }
    setBase(next);
    return next;
  }

  useEffect(() => {
    void refreshBase();
    void xBridge.hasLogin().then(setConfigured, () => setConfigured(null));
  }, []);

  async function onDeploy() {
    setDeploying(true);
    setDeploy({ kind: 'busy', text: '正在部署 RSS-Bridge…' });
    try {
      setDeploy({ kind: 'ok', text: await xBridge.deploy() });
    } catch (reason) {
      setDeploy({ kind: 'error', text: errorText(reason) });
    } finally {
      setDeploying(false);
      await refreshBase();
    }
  }

  // Clearing drops a login the user may not have meant to lose: ask first.
  // With no login stored there is nothing to clear, and nothing to ask.
  function onSave(authToken: string, csrf: string) {
    if (authToken.trim() === '' && csrf.trim() === '') {
      if (configured === false) setLogin({ kind: 'error', text: '请先填写 auth_token 和 ct0' });
      else setConfirmClear(true);
      return;
    }
    void save(authToken, csrf);
  }

  async function save(authToken: string, csrf: string) {
    setConfirmClear(false);
    const clearing = authToken.trim() === '' && csrf.trim() === '';
    setLogin({ kind: 'busy', text: clearing ? '正在清除登录态…' : '正在保存登录态…' });
    try {
      const text = await xBridge.setLogin(authToken, csrf);
      setConfigured(!clearing);
      // The cookies are not kept in the page once they are stored.
      setToken('');
      setCt0('');
      setLogin({ kind: 'ok', text });
    } catch (reason) {
      setLogin({ kind: 'error', text: errorText(reason) });
    }
  }

  async function onCheck() {
    setLogin({ kind: 'busy', text: '正在校验登录态…' });
    try {
      setLogin({ kind: 'ok', text: await xBridge.testLogin() });
    } catch (reason) {
      setLogin({ kind: 'error', text: errorText(reason) });
    }
  }

  async function onSubscribe() {
    const name = account.trim().replace(/^@/, '');
    if (!name) return;
    setSubscribe({ kind: 'busy', text: '正在检查 RSS-Bridge…' });
    try {
      // A feed of a bridge that does not run would fail at every refresh.
      const problem = await localServices.checkService('rss-bridge');
      if (problem !== null) {
        setSubscribe({ kind: 'error', text: problem });
        return;
      }
      setSubscribe({ kind: 'busy', text: '正在订阅…' });
      await api.addFeed(xAccountFeedUrl(await refreshBase(), name), null);
      setAccount('');
      setSubscribe({ kind: 'ok', text: `已订阅 @${name}` });
    } catch (reason) {
      setSubscribe({ kind: 'error', text: errorText(reason) });
    }
  }

  return (
    <div aria-label="RSS-Bridge">
      <h3>RSS-Bridge（X 订阅）</h3>
      <p class="settings-hint">服务地址：<code>{base}</code>（只在本机 127.0.0.1 上开放）</p>
      <div class="settings-row">
        <button type="button" onClick={() => void onDeploy()} disabled={deploying || dockerDown}
          aria-busy={deploying} title={dockerDown ? dockerDownReason : undefined}
          aria-describedby={dockerDown ? 'bridge-deploy-why' : undefined}>
          一键部署
        </button>
        {dockerDown && <span id="bridge-deploy-why" class="settings-hint">{dockerDownReason}</span>}
      </div>
      <Notice state={deploy} />

      <form class="settings-row" aria-label="X 登录态" autocomplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          onSave(token, ct0);
        }}>
        <span class="local-services-x-state">X 登录态：<span role="status" aria-label="登录态状态">
          {configured === null ? '' : configured ? '已配置' : '未配置'}
        </span></span>
        <label class="settings-field" for="x-auth-token">
          <span>auth_token</span>
          <input id="x-auth-token" type="password" value={token} autocomplete="off" spellcheck={false}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
        </label>
        <label class="settings-field" for="x-ct0">
          <span>ct0</span>
          <input id="x-ct0" type="password" value={ct0} autocomplete="off" spellcheck={false}
            onInput={(e) => setCt0((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit">保存登录态</button>
        <button type="button" disabled={configured === false} title={configured === false ? '没有已保存的 X 登录态' : undefined}
          onClick={() => setConfirmClear(true)}>清除登录态</button>
        <button type="button" onClick={() => void onCheck()}>校验</button>
      </form>
      {confirmClear && configured !== false && (
        <div class="settings-row" role="group" aria-label="确认清除登录态">
          <span class="settings-grow">{clearQuestion(token.trim() !== '' || ct0.trim() !== '')}</span>
          <button type="button" class="settings-danger" onClick={() => void save('', '')}>清除登录态</button>
          <button type="button" onClick={() => setConfirmClear(false)}>取消</button>
        </div>
      )}
      <Notice state={login} />

      <form class="settings-row" aria-label="订阅 X 账号"
        onSubmit={(e) => {
          e.preventDefault();
          void onSubscribe();
        }}>
        <label class="settings-field settings-grow" for="x-account">
          <span>X 账号</span>
          <input id="x-account" type="text" value={account} spellcheck={false} placeholder="@NASA"
            onInput={(e) => setAccount((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit">订阅 X 账号</button>
      </form>
      <Notice state={subscribe} />
    </div>
  );
}
