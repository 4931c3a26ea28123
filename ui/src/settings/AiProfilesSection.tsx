import { useEffect, useRef, useState } from 'preact/hooks';
import { ConfirmDialog } from '../reader/Dialogs';
import { errorText } from './api';
import {
  addAiProfile, deleteAiProfile, fetchAiModels, listAiAssignments, listAiProfiles, setProfileModels, testAiConnection, testAiProfile,
  updateAiProfile, type AiProfile,
} from './aiApi';
import {
  AI_PROTOCOLS, defaultEndpoint, deleteProfileQuestion, editProfileForm, emptyProfileForm, endpointText, modelChoices,
  protocolName, testPlan, type ProfileForm,
} from './aiLogic';
import { AiAssignmentsSection } from './AiAssignmentsSection';
import { Notice, type NoticeState } from './Notice';

function modelsText(p: AiProfile): string {
  if (p.models.length === 0) return '未获取';
  const shown = p.models.slice(0, 3).join('、');
  return p.models.length > 3 ? `${shown} 等 ${p.models.length} 个` : shown;
}

export function AiProfilesSection() {
  const [profiles, setProfiles] = useState<AiProfile[] | null>(null);
  const [form, setForm] = useState<ProfileForm>(emptyProfileForm);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [test, setTest] = useState<NoticeState>(null);
  const [busy, setBusy] = useState(false);
  // The profile whose deletion is being asked about, with the question's text.
  const [removing, setRemoving] = useState<{ profile: AiProfile; text: string } | null>(null);
  // Counts the form's changes to what a test sends: a test's line tells only
  // of the fields as they were when it ran.
  const tested = useRef(0);
  const forgetTest = () => {
    tested.current++;
    setTest(null);
  };
  const set = (part: Partial<ProfileForm>) => {
    if (['protocol', 'baseUrl', 'apiKey', 'clearApiKey', 'model'].some((k) => k in part)) forgetTest();
    setForm((f) => ({ ...f, ...part }));
  };
  const editing = form.id === null ? null : profiles?.find((p) => p.id === form.id) ?? null;

  async function reload(): Promise<AiProfile[] | null> {
    try {
      const next = await listAiProfiles();
      setProfiles(next);
      return next;
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
      return null;
    }
  }
  useEffect(() => void reload(), []);

  async function run(work: () => Promise<void>) {
    setBusy(true);
    try {
      await work();
    } catch (reason) {
      // The form keeps what was typed, for correcting.
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  const onSave = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      if (form.id === null) {
        const added = await addAiProfile(form.name, form.protocol, form.baseUrl, form.apiKey);
        setForm({ ...editProfileForm(added), model: form.model });
        // The test told of the unsaved form, which may differ from what was stored.
        forgetTest();
        setNotice({ kind: 'ok', text: `已添加 AI 接入「${added.name}」` });
      } else {
        await updateAiProfile(form.id, form.name, form.baseUrl, form.apiKey, form.clearApiKey);
        set({ apiKey: '', clearApiKey: false });
        // What was tested is now the saved profile, or was changed before the save.
        forgetTest();
        setNotice({ kind: 'ok', text: '已保存' });
      }
      await reload();
    });
  };

  const onFetchModels = () => {
    if (form.id === null) return;
    const id = form.id;
    setNotice({ kind: 'busy', text: '正在获取模型列表…' });
    void run(async () => {
      const models = await fetchAiModels(id);
      setNotice({ kind: 'ok', text: models.length ? `已获取 ${models.length} 个模型` : '服务商没有列出模型' });
      setForm((f) => (f.id === id && f.model === '' && models.length ? { ...f, model: models[0] } : f));
      await reload();
    });
  };

  // The kept list edited by hand: a model typed in joins it, the chosen one can leave it.
  const [modelName, setModelName] = useState('');
  const keepModels = (id: number, next: string[], text: string) =>
    void run(async () => {
      await setProfileModels(id, next);
      setNotice({ kind: 'ok', text });
      await reload();
    });
  const onAddModel = () => {
    const name = modelName.trim();
    if (!editing || name === '') return;
    keepModels(editing.id, [...editing.models.filter((m) => m !== name), name], `已把「${name}」加入模型列表`);
    set({ model: name });
    setModelName('');
  };
  const onRemoveModel = () => {
    if (!editing || !editing.models.includes(form.model)) return;
    const gone = form.model;
    keepModels(editing.id, editing.models.filter((m) => m !== gone), `已从模型列表移除「${gone}」`);
    set({ model: '' });
  };

  const onTest = async () => {
    const plan = testPlan(form, editing);
    if (plan.command === 'none') {
      setTest({ kind: 'error', text: plan.reason });
      return;
    }
    const run = ++tested.current;
    const show = (state: NoticeState) => run === tested.current && setTest(state);
    setTest({ kind: 'busy', text: '正在测试连接…' });
    try {
      const answer = plan.command === 'test_ai_profile'
        ? await testAiProfile(plan.profileId, plan.model)
        : await testAiConnection(plan.config);
      show({ kind: 'ok', text: `连接成功，模型回复：${answer === '' ? '（空）' : answer}` });
    } catch (reason) {
      show({ kind: 'error', text: errorText(reason) });
    }
  };

  // The key is sealed and the assignments follow the profile: asked first.
  const onDelete = (p: AiProfile) =>
    void run(async () => {
      setRemoving({ profile: p, text: deleteProfileQuestion(p, await listAiAssignments()) });
    });
  const remove = async (p: AiProfile) => {
    await deleteAiProfile(p.id);
    if (form.id === p.id) {
      setForm(emptyProfileForm());
      forgetTest();
    }
    setNotice({ kind: 'ok', text: `已删除「${p.name}」` });
    setRemoving(null);
    await reload();
  };

  const models = modelChoices(editing?.models ?? [], form.model);

  return (
    <>
      <section class="settings-section" aria-labelledby="settings-ai-profiles">
        <h2 id="settings-ai-profiles">AI 接入</h2>
        <p class="settings-hint">密钥只保存在本机且加密存放，保存后不会再显示。</p>
        {profiles && profiles.length === 0 && <p class="settings-hint">还没有 AI 接入。</p>}
        {profiles && profiles.length > 0 && (
          <table class="settings-rules" aria-label="AI 接入列表">
            <thead>
              <tr><th scope="col">名称</th><th scope="col">协议</th><th scope="col">端点</th>
                <th scope="col">模型</th><th scope="col">密钥</th><th scope="col"><span class="settings-sr">操作</span></th></tr>
            </thead>
            <tbody>
              {profiles.map((p) => (
                <tr key={p.id} class={form.id === p.id ? 'settings-current' : ''}>
                  <td>{p.name}</td>
                  <td>{protocolName(p.protocol)}</td>
                  <td class="settings-mono settings-pattern">{endpointText(p)}</td>
                  <td class="settings-mono settings-pattern">{modelsText(p)}</td>
                  <td>{p.api_key_unreadable ? '无法解密，请重新输入' : p.has_api_key ? '已保存' : '无'}</td>
                  <td class="settings-actions">
                    <button type="button" aria-label={`编辑 ${p.name}`}
                      onClick={() => { setForm(editProfileForm(p)); forgetTest(); }}>编辑</button>
                    <button type="button" class="settings-danger" aria-label={`删除 ${p.name}`} disabled={busy}
                      onClick={() => onDelete(p)}>删除</button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}

        <form class="settings-rule-form" aria-label={form.id === null ? '新建 AI 接入' : '编辑 AI 接入'} onSubmit={onSave}>
          <label class="settings-field" for="ai-name">
            <span>名称</span>
            <input id="ai-name" type="text" value={form.name} placeholder={protocolName(form.protocol)}
              onInput={(e) => set({ name: e.currentTarget.value })} />
          </label>
          <label class="settings-field" for="ai-protocol">
            <span>协议</span>
            <select id="ai-protocol" value={form.protocol} disabled={form.id !== null}
              onChange={(e) => set({ protocol: e.currentTarget.value })}>
              {AI_PROTOCOLS.map(([id, name]) => <option key={id} value={id}>{name}</option>)}
            </select>
          </label>
          <label class="settings-field settings-grow" for="ai-endpoint">
            <span>端点（留空用默认）</span>
            <input id="ai-endpoint" type="text" value={form.baseUrl} spellcheck={false}
              placeholder={defaultEndpoint(form.protocol)} onInput={(e) => set({ baseUrl: e.currentTarget.value })} />
          </label>
          <label class="settings-field settings-grow" for="ai-key">
            <span>API Key</span>
            <input id="ai-key" type="password" value={form.apiKey} autocomplete="off" spellcheck={false}
              disabled={form.clearApiKey}
              placeholder={editing?.has_api_key ? '已保存密钥，留空则保持不变' : '兼容接口可留空'}
              onInput={(e) => set({ apiKey: e.currentTarget.value })} />
          </label>
          {editing?.has_api_key && (
            <label class="settings-check">
              <input type="checkbox" checked={form.clearApiKey} onChange={(e) => set({ clearApiKey: e.currentTarget.checked })} />
              <span>清除已保存的密钥</span>
            </label>
          )}
          <button type="submit" disabled={busy}>{form.id === null ? '添加接入' : '保存修改'}</button>
          {form.id !== null && (
            <button type="button" onClick={() => { setForm(emptyProfileForm()); forgetTest(); }}>新建</button>
          )}
        </form>
        <Notice state={notice} />

        <div class="settings-row">
          <label class="settings-field" for="ai-model">
            <span>模型</span>
            <select id="ai-model" value={form.model} onChange={(e) => set({ model: e.currentTarget.value })}>
              <option value="">协议默认模型</option>
              {models.map((m) => <option key={m} value={m}>{m}</option>)}
            </select>
          </label>
          <button type="button" disabled={form.id === null || busy} onClick={onFetchModels}>获取模型列表</button>
          <button type="button" disabled={test?.kind === 'busy'} onClick={() => void onTest()}>测试 AI 连接</button>
          {form.id === null && <span class="settings-hint">保存后可从服务商获取模型列表；测试不会保存配置。</span>}
        </div>
        {/* Under its button: further down, a small window would draw it out of sight. */}
        <Notice state={test} />
        {editing && (
          <div class="settings-row">
            <label class="settings-field" for="ai-model-name">
              <span>手动添加模型</span>
              <input id="ai-model-name" type="text" value={modelName} spellcheck={false} autocomplete="off"
                onInput={(e) => setModelName(e.currentTarget.value)} />
            </label>
            <button type="button" disabled={busy || modelName.trim() === ''} onClick={onAddModel}>加入模型列表</button>
            <button type="button" disabled={busy || !editing.models.includes(form.model)} onClick={onRemoveModel}>移除所选模型</button>
          </div>
        )}
      </section>
      <AiAssignmentsSection profiles={profiles ?? []} />
      {removing && (
        <ConfirmDialog label="删除 AI 接入" action="删除" text={removing.text}
          onClose={() => setRemoving(null)} onConfirm={() => remove(removing.profile)} />
      )}
    </>
  );
}
