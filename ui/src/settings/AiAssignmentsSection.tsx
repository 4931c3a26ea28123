import { useEffect, useState } from 'preact/hooks';
import { errorText } from './api';
import { listAiAssignments, setAiAssignment, type AiAssignment, type AiProfile } from './aiApi';
import { AI_FEATURES, modelChoices } from './aiLogic';
import { Notice, type NoticeState } from './Notice';
import { AI_ASSIGN_SECTION } from './sections';

type Draft = { profileId: number | null; model: string };

function FeatureRow({ feature, name, stored, profiles, onSaved, onError }: {
  feature: string; name: string; stored: AiAssignment | undefined; profiles: AiProfile[];
  onSaved(text: string): void; onError(text: string): void;
}) {
  const [draft, setDraft] = useState<Draft>({ profileId: null, model: '' });
  const [busy, setBusy] = useState(false);
  // What is stored shows until the user picks something else.
  useEffect(() => setDraft({ profileId: stored?.profile_id ?? null, model: stored?.model ?? '' }),
    [stored?.profile_id, stored?.model]);
  const profile = profiles.find((p) => p.id === draft.profileId);
  const models = modelChoices(profile?.models ?? [], draft.model);

  async function save() {
    if (draft.profileId === null) return;
    setBusy(true);
    try {
      await setAiAssignment(feature, draft.profileId, draft.model);
      onSaved(`「${name}」已分配给 ${profile?.name ?? draft.profileId} / ${draft.model}`);
    } catch (reason) {
      onError(errorText(reason));
    } finally {
      setBusy(false);
    }
  }

  return (
    <tr>
      <th scope="row">{name}</th>
      <td>
        <select aria-label={`${name}使用的接入`} value={draft.profileId === null ? '' : String(draft.profileId)}
          onChange={(e) => {
            const id = e.currentTarget.value === '' ? null : Number(e.currentTarget.value);
            const next = profiles.find((p) => p.id === id);
            setDraft({ profileId: id, model: next?.models[0] ?? '' });
          }}>
          {/* An assignment ends only with its profile: once stored, there is no way back to none. */}
          <option value="" disabled={stored !== undefined}>未分配</option>
          {profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
        </select>
      </td>
      <td>
        {models.length > 0 ? (
          <select aria-label={`${name}使用的模型`} value={draft.model}
            onChange={(e) => setDraft((d) => ({ ...d, model: e.currentTarget.value }))}>
            {models.map((m) => <option key={m} value={m}>{m}</option>)}
          </select>
        ) : (
          <input type="text" aria-label={`${name}使用的模型`} value={draft.model} spellcheck={false}
            placeholder="模型 ID" onInput={(e) => setDraft((d) => ({ ...d, model: e.currentTarget.value }))} />
        )}
      </td>
      <td>
        <button type="button" aria-label={`保存${name}分配`} disabled={busy || draft.profileId === null}
          onClick={() => void save()}>保存</button>
      </td>
    </tr>
  );
}

export function AiAssignmentsSection({ profiles }: { profiles: AiProfile[] }) {
  const [assignments, setAssignments] = useState<AiAssignment[]>([]);
  const [notice, setNotice] = useState<NoticeState>(null);

  async function reload() {
    try {
      setAssignments(await listAiAssignments());
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }
  // A deleted profile takes its assignments along: read them again whenever
  // the profiles change.
  useEffect(() => void reload(), [profiles]);

  return (
    <section class="settings-section" aria-labelledby={AI_ASSIGN_SECTION}>
      <h2 id={AI_ASSIGN_SECTION}>AI 功能分配</h2>
      <p class="settings-hint">为每个功能选择接入与模型；划词翻译未分配时使用翻译的模型，解读未分配时使用摘要的模型。
        已分配的功能不能改回未分配：可以改用别的接入或模型，删除它所用的接入时分配随之取消。</p>
      <table class="settings-rules" aria-label="AI 功能分配">
        <thead>
          <tr><th scope="col">功能</th><th scope="col">接入</th><th scope="col">模型</th><th scope="col"><span class="settings-sr">操作</span></th></tr>
        </thead>
        <tbody>
          {AI_FEATURES.map(([feature, name]) => (
            <FeatureRow key={feature} feature={feature} name={name} profiles={profiles}
              stored={assignments.find((a) => a.feature === feature)}
              onSaved={(text) => { setNotice({ kind: 'ok', text }); void reload(); }}
              onError={(text) => setNotice({ kind: 'error', text })} />
          ))}
        </tbody>
      </table>
      <Notice state={notice} />
    </section>
  );
}
