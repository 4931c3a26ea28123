import { useEffect, useState } from 'preact/hooks';
import { addRule, deleteRule, errorText, listRules, setRuleEnabled, type Rule } from './api';
import { label, RULE_ACTIONS, RULE_FIELDS, RULE_MATCH_TYPES, ruleArgs, type RuleForm } from './logic';
import { Notice, type NoticeState } from './Notice';

const EMPTY: RuleForm = { field: 'title', matchType: 'contains', pattern: '', action: 'mark_read', priority: '0' };

function Select({ id, text, value, options, onChange }: {
  id: string; text: string; value: string; options: [string, string][]; onChange(v: string): void;
}) {
  return (
    <label class="settings-field" for={id}>
      <span>{text}</span>
      <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {options.map(([v, name]) => <option key={v} value={v}>{name}</option>)}
      </select>
    </label>
  );
}

export function RulesSection() {
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [form, setForm] = useState<RuleForm>(EMPTY);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [busy, setBusy] = useState(false);
  const set = (part: Partial<RuleForm>) => setForm((f) => ({ ...f, ...part }));

  async function reload() {
    try {
      setRules(await listRules());
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }
  useEffect(() => void reload(), []);

  async function onAdd(e: Event) {
    e.preventDefault();
    const args = ruleArgs(form);
    if ('error' in args) {
      setNotice({ kind: 'error', text: args.error });
      return;
    }
    setBusy(true);
    try {
      await addRule(args);
      // Only a stored rule clears the form; a refusal leaves it as typed.
      set({ pattern: '' });
      setNotice({ kind: 'ok', text: '规则已添加，对之后抓取的新文章生效' });
      await reload();
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  }

  async function change(work: () => Promise<unknown>, done: string) {
    try {
      await work();
      setNotice({ kind: 'ok', text: done });
    } catch (reason) {
      setNotice({ kind: 'error', text: errorText(reason) });
    }
    await reload();
  }

  return (
    <section class="settings-section" aria-labelledby="settings-rules">
      <h2 id="settings-rules">规则</h2>
      <p class="settings-hint">新文章入库时按优先级从高到低检查规则，命中即执行动作。</p>
      <form class="settings-rule-form" onSubmit={(e) => void onAdd(e)} aria-label="新建规则">
        <Select id="rule-field" text="字段" value={form.field} options={RULE_FIELDS} onChange={(field) => set({ field })} />
        <Select id="rule-match" text="匹配方式" value={form.matchType} options={RULE_MATCH_TYPES}
          onChange={(matchType) => set({ matchType })} />
        <label class="settings-field settings-grow" for="rule-pattern">
          <span>匹配内容</span>
          <input id="rule-pattern" type="text" value={form.pattern} spellcheck={false}
            onInput={(e) => set({ pattern: e.currentTarget.value })} />
        </label>
        <Select id="rule-action" text="动作" value={form.action} options={RULE_ACTIONS} onChange={(action) => set({ action })} />
        <label class="settings-field settings-narrow" for="rule-priority">
          <span>优先级</span>
          <input id="rule-priority" type="text" inputMode="numeric" value={form.priority}
            onInput={(e) => set({ priority: e.currentTarget.value })} />
        </label>
        <button type="submit" disabled={busy}>添加规则</button>
      </form>
      <Notice state={notice} />
      {rules && rules.length === 0 && <p class="settings-hint">还没有规则。</p>}
      {rules && rules.length > 0 && (
        <table class="settings-rules" aria-label="规则列表">
          <thead>
            <tr><th scope="col">启用</th><th scope="col">字段</th><th scope="col">匹配方式</th>
              <th scope="col">匹配内容</th><th scope="col">动作</th><th scope="col">优先级</th><th scope="col"><span class="settings-sr">操作</span></th></tr>
          </thead>
          <tbody>
            {rules.map((rule) => (
              <tr key={rule.id} class={rule.enabled ? '' : 'settings-off'}>
                <td>
                  <input type="checkbox" checked={rule.enabled} aria-label={`启用规则 ${rule.pattern}`}
                    onChange={(e) => {
                      const enabled = e.currentTarget.checked;
                      // Shown at once; the reload after the call says what was stored.
                      setRules((all) => all && all.map((r) => (r.id === rule.id ? { ...r, enabled } : r)));
                      void change(() => setRuleEnabled(rule.id, enabled), enabled ? '规则已启用' : '规则已停用');
                    }} />
                </td>
                <td>{label(RULE_FIELDS, rule.field)}</td>
                <td>{label(RULE_MATCH_TYPES, rule.match_type)}</td>
                <td class="settings-mono settings-pattern">{rule.pattern}</td>
                <td>{label(RULE_ACTIONS, rule.action)}</td>
                <td>{rule.priority}</td>
                <td>
                  <button type="button" class="settings-danger" aria-label={`删除规则 ${rule.pattern}`}
                    onClick={() => void change(() => deleteRule(rule.id), '规则已删除')}>删除</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
