// Which AI profile and model read aloud, with which voice and speed; a
// preview reads a sample sentence with the settings as edited, unsaved.
import { useEffect, useRef, useState } from 'preact/hooks';
import { clipUrl, sessionId, speechApi, type AiProfileView, type SpeechSettings } from '../reader/speech';
import { errorText } from './api';
import { Notice, type NoticeState } from './Notice';

const SAMPLE = '你好，这是朗读试听。Hello, this is a voice preview.';
const VOICES: Record<string, string[]> = {
  gemini: ['Kore', 'Puck', 'Charon', 'Zephyr', 'Fenrir', 'Leda', 'Aoede'],
  openai: ['alloy', 'ash', 'coral', 'echo', 'fable', 'nova', 'onyx', 'sage', 'shimmer'],
};

type Form = { profileId: number | null; model: string; voice: string; speed: string };

const formOf = (s: SpeechSettings): Form => ({
  profileId: s.profile_id, model: s.model, voice: s.voice, speed: String(s.speed),
});

export function SpeechSection() {
  const [profiles, setProfiles] = useState<AiProfileView[]>([]);
  const [form, setForm] = useState<Form | null>(null);
  const [stored, setStored] = useState<SpeechSettings | null>(null);
  const [notice, setNotice] = useState<NoticeState>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const preview = useRef<{ id: string; url: string | null } | null>(null);

  async function reload() {
    const [list, settings] = await Promise.allSettled([speechApi.listProfiles(), speechApi.getSettings()]);
    // Anthropic has no speech endpoint.
    const usable = list.status === 'fulfilled' ? list.value.filter((p) => p.protocol !== 'anthropic') : [];
    setProfiles(usable);
    if (settings.status === 'fulfilled') {
      setStored(settings.value);
      setForm(settings.value
        ? formOf(settings.value)
        : { profileId: usable[0]?.id ?? null, model: '', voice: 'alloy', speed: '1' });
    }
    const failed = [list, settings].find((r) => r.status === 'rejected') as PromiseRejectedResult | undefined;
    if (failed) setNotice({ kind: 'error', text: errorText(failed.reason) });
  }
  useEffect(() => {
    void reload();
    return () => stopPreview();
  }, []);

  const edited = (): SpeechSettings | null =>
    form && form.profileId !== null
      ? { profile_id: form.profileId, model: form.model, voice: form.voice, speed: Number(form.speed) }
      : null;

  async function save(settings: SpeechSettings | null, done: string) {
    setNotice({ kind: 'busy', text: '正在保存…' });
    try {
      await speechApi.setSettings(settings);
      setNotice({ kind: 'ok', text: done });
      await reload();
    } catch (reason) {
      // The edited values stay for correcting.
      setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  function stopPreview() {
    const p = preview.current;
    if (!p) return;
    void speechApi.cancel(p.id).catch(() => {});
    if (p.url) URL.revokeObjectURL(p.url);
    audio.current?.pause();
    audio.current?.removeAttribute('src');
    preview.current = null;
  }

  async function onPreview() {
    const settings = edited();
    if (!settings) return;
    stopPreview();
    const mine = { id: sessionId(), url: null as string | null };
    preview.current = mine;
    setNotice({ kind: 'busy', text: '正在合成试听…' });
    try {
      const clip = await speechApi.synthesize(SAMPLE, mine.id, settings);
      if (preview.current !== mine) return;
      mine.url = clipUrl(clip);
      const el = audio.current!;
      el.src = mine.url;
      el.defaultPlaybackRate = clip.playback_rate;
      el.playbackRate = clip.playback_rate;
      setNotice({ kind: 'ok', text: '正在试听' });
      await el.play();
    } catch (reason) {
      if (preview.current === mine) setNotice({ kind: 'error', text: errorText(reason) });
    }
  }

  const chosen = profiles.find((p) => p.id === form?.profileId);
  const voices = VOICES[chosen?.protocol === 'gemini' ? 'gemini' : 'openai'];
  const set = (patch: Partial<Form>) => setForm((f) => f && { ...f, ...patch });

  return (
    <section class="settings-section" aria-labelledby="settings-speech">
      <h2 id="settings-speech">朗读</h2>
      <p class="settings-hint">
        {stored ? '已配置朗读模型。' : '尚未配置朗读模型。'}朗读需要 OpenAI 兼容或 Gemini 接入。
      </p>
      <form class="settings-row" aria-label="朗读设置"
        onSubmit={(e) => {
          e.preventDefault();
          const s = edited();
          if (s) void save(s, '朗读设置已保存');
        }}>
        <label class="settings-field" for="speech-profile">
          <span>接入</span>
          <select id="speech-profile" disabled={form === null}
            value={form?.profileId === null || form === null ? '' : String(form.profileId)}
            onChange={(e) => set({ profileId: e.currentTarget.value ? Number(e.currentTarget.value) : null })}>
            {form?.profileId === null || form === null ? <option value="">（无可用接入）</option> : null}
            {profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
            {form && form.profileId !== null && !chosen
              ? <option value={String(form.profileId)}>{`接入 #${form.profileId}`}</option>
              : null}
          </select>
        </label>
        <label class="settings-field settings-grow" for="speech-model">
          <span>模型</span>
          <input id="speech-model" type="text" list="speech-models" spellcheck={false} value={form?.model ?? ''}
            placeholder="tts-1 或 gemini-2.5-flash-preview-tts"
            onInput={(e) => set({ model: e.currentTarget.value })} />
          <datalist id="speech-models">
            {(chosen?.models ?? []).map((m) => <option key={m} value={m} />)}
          </datalist>
        </label>
        <label class="settings-field" for="speech-voice">
          <span>音色</span>
          <input id="speech-voice" type="text" list="speech-voices" spellcheck={false} value={form?.voice ?? ''}
            onInput={(e) => set({ voice: e.currentTarget.value })} />
          <datalist id="speech-voices">
            {voices.map((v) => <option key={v} value={v} />)}
          </datalist>
        </label>
        <label class="settings-field" for="speech-speed">
          <span>语速</span>
          <input id="speech-speed" type="number" min="0.25" max="4" step="0.05" value={form?.speed ?? '1'}
            onInput={(e) => set({ speed: e.currentTarget.value })} />
        </label>
        <button type="submit" disabled={form?.profileId == null}>保存</button>
        <button type="button" disabled={form?.profileId == null} onClick={() => void onPreview()}>试听</button>
        <button type="button" disabled={stored === null} onClick={() => void save(null, '已清除朗读模型')}>清除</button>
      </form>
      <audio ref={audio} preload="auto" />
      <Notice state={notice} />
    </section>
  );
}
