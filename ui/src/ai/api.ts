// The AI commands the reader calls, over the interface's own channels.
import { Channel, invoke } from '../ipc';
import { runStream, type AiStreamEvent, type ArticleAiResult, type ChatMsg, type StreamHandle, type StreamState, type StreamTransport } from './stream';

const transport: StreamTransport = {
  open(onMessage) {
    const ch = new Channel<AiStreamEvent>(onMessage);
    return { handle: ch, close: () => ch.close() };
  },
  call: (command, args) => invoke(command, args),
};

type Emit = (s: StreamState) => void;

export const aiApi = {
  summarize: (articleId: number, lang: string, emit: Emit): StreamHandle =>
    runStream(transport, 'ai_summarize_stream', { articleId, lang }, emit),
  translate: (articleId: number, lang: string, emit: Emit): StreamHandle =>
    runStream(transport, 'ai_translate_stream', { articleId, lang }, emit),
  interpret: (articleId: number, lang: string, emit: Emit): StreamHandle =>
    runStream(transport, 'ai_interpret_stream', { articleId, lang }, emit),
  translateSelection: (text: string, lang: string, emit: Emit): StreamHandle =>
    runStream(transport, 'ai_translate_selection_stream', { text, lang }, emit),
  chat: (articleId: number, history: ChatMsg[], question: string, emit: Emit): StreamHandle =>
    runStream(transport, 'ai_chat_stream', { articleId, history, question }, emit),
  unreadDigest: (sinceHours: number, feedId: number | null, emit: Emit): StreamHandle =>
    runStream(transport, 'ai_unread_digest_stream', { sinceHours, feedId }, emit),
  articleResults: (articleId: number) => invoke<ArticleAiResult[]>('ai_article_results', { articleId }),
};
