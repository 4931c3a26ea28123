// Reading aloud: the speech commands, and how a text is cut into the short
// segments that are synthesised one at a time.
import { invoke } from '../ipc';

export interface SpeechSettings {
  profile_id: number;
  model: string;
  voice: string;
  speed: number;
}
export interface SpeechResult {
  bytes: number[];
  mime: string;
  playback_rate: number;
}
export interface AiProfileView {
  id: number;
  name: string;
  protocol: string;
  base_url: string;
  has_api_key: boolean;
  models: string[];
  created_at: number;
}

// What synthesize_speech answers for a cancelled session.
export const STOPPED = '朗读已停止';

export const speechApi = {
  synthesize: (text: string, sessionId: string, preview: SpeechSettings | null = null) =>
    invoke<SpeechResult>('synthesize_speech', { text, sessionId, preview }),
  cancel: (sessionId: string) => invoke<null>('cancel_speech', { sessionId }),
  getSettings: () => invoke<SpeechSettings | null>('get_speech_settings'),
  setSettings: (settings: SpeechSettings | null) => invoke<null>('set_speech_settings', { settings }),
  listProfiles: () => invoke<AiProfileView[]>('list_ai_profiles'),
};

// A fresh id for every reading: a cancelled id stays cancelled.
export function sessionId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export const SEGMENT_MAX = 900;

// Sentences packed into segments of at most `max` characters (code points);
// a sentence longer than that is cut where it reaches the limit. Blank
// pieces are dropped: the backend refuses them.
export function segments(text: string, max = SEGMENT_MAX): string[] {
  const sentences = text.split(/(?<=[。！？!?；;…\n])|(?<=\.)(?=\s)/u);
  const out: string[] = [];
  let current: string[] = [];
  const flush = () => {
    const s = current.join('').trim();
    if (s) out.push(s);
    current = [];
  };
  for (const sentence of sentences) {
    const chars = [...sentence];
    if (current.length + chars.length <= max) {
      current.push(...chars);
      continue;
    }
    flush();
    for (let i = 0; i < chars.length; i += max) {
      current = chars.slice(i, i + max);
      if (current.length === max) flush();
    }
  }
  flush();
  return out;
}

// An object URL for a clip; the caller revokes it.
export function clipUrl(clip: SpeechResult): string {
  return URL.createObjectURL(new Blob([new Uint8Array(clip.bytes)], { type: clip.mime }));
}
