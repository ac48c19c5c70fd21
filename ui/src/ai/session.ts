// One AI request at a time: streams the answer in through the back end's events and places it in
// the conversation. The request outlives the panel, so its state is kept here.

import { invoke, listen } from '../bridge';
import { converterFor } from '../build/prepare';
import { useIdeStore } from '../store/ideStore';
import type { CompileResult } from '../store/types';
import { buildAiSystemPrompt, buildChatRequest } from './chat';

/** How long the answer's last events may trail the command's reply (they travel apart). */
export const DONE_GRACE_MS = 3000;

let sending = false;
let streamed = '';
let version = 0;
let frame: number | null = null;
const watchers = new Set<() => void>();

function notifyNow() {
  frame = null;
  version++;
  for (const w of watchers) w();
}

// Pieces may come by the thousand: the panel is redrawn at most once a frame.
function notifySoon() {
  if (frame !== null) return;
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(notifyNow);
  else notifyNow();
}

export const chatStream = {
  subscribe(w: () => void) {
    watchers.add(w);
    return () => watchers.delete(w);
  },
  version: () => version,
  text: () => streamed,
  sending: () => sending,
};

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

/** Replaces the last message when it is the assistant's (a cleared conversation takes nothing). */
function placeAnswer(content: string) {
  const msgs = useIdeStore.getState().aiMessages;
  if (msgs.length === 0 || msgs[msgs.length - 1].role !== 'assistant') return;
  useIdeStore.setState({ aiMessages: [...msgs.slice(0, -1), { role: 'assistant', content }] });
}

/** Sends the typed text with the conversation; false when nothing was sent. */
export async function sendChatMessage(text: string): Promise<boolean> {
  const input = text.trim();
  if (input === '' || sending) return false;
  const store = useIdeStore.getState();
  sending = true;
  store.setAiStreaming(true);
  store.addAiMessage({ role: 'user', content: input });
  streamed = '';
  store.addAiMessage({ role: 'assistant', content: '' });
  notifyNow();

  let answer = '';
  let finished = false;
  let stopChunks: (() => void) | null = null;
  let stopDone: (() => void) | null = null;
  let graceTimer: ReturnType<typeof setTimeout> | null = null;
  const finish = () => {
    if (finished) return false;
    finished = true;
    if (graceTimer) clearTimeout(graceTimer);
    stopChunks?.();
    stopDone?.();
    sending = false;
    useIdeStore.getState().setAiStreaming(false);
    streamed = '';
    if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
    notifyNow();
    return true;
  };

  try {
    // Both subscriptions stand before the request goes out, so no piece can be missed.
    stopChunks = await listen<unknown>('ai-chunk', (piece) => {
      if (finished) return;
      answer += typeof piece === 'string' ? piece : piece == null ? '' : String(piece);
      streamed = answer;
      notifySoon();
    });
    stopDone = await listen('ai-done', () => {
      if (finish()) placeAnswer(answer);
    });
    const s = useIdeStore.getState();
    const messages = buildChatRequest(s.aiMessages, buildAiSystemPrompt(s));
    if (s.aiProvider === 'claude') {
      await invoke('chat_claude_stream', { messages, apiKey: s.aiApiKey, model: s.aiModel });
    } else {
      await invoke('chat_ollama_stream', { messages, endpoint: s.ollamaEndpoint, model: s.aiModel });
    }
    // The end normally arrives as "ai-done"; should it never come, the request still ends.
    if (!finished) {
      graceTimer = setTimeout(() => {
        if (finish()) placeAnswer(answer);
      }, DONE_GRACE_MS);
    }
  } catch (e) {
    finish();
    placeAnswer(`Error: ${errorText(e)}`);
  }
  return true;
}

export interface Validation {
  checking: boolean;
  result: CompileResult | null;
}

/** Key of a code block's validation: blocks that begin alike share one. */
export const validationKey = (code: string) => code.slice(0, 80);

/**
 * Compiles a code block alone, without touching the build the back end keeps, and when it
 * compiles puts it into the file that was active at the click, provided that file is still open
 * and holds Structured Text.
 */
export async function validateAndApply(code: string, report: (key: string, v: Validation) => void) {
  const key = validationKey(code);
  const s = useIdeStore.getState();
  const target = s.openFiles[s.activeFileIndex];
  report(key, { checking: true, result: null });
  let result: CompileResult;
  try {
    result = await invoke<CompileResult>('compile_source', { source: code, fileName: 'AI_Generated.st', checkOnly: true });
  } catch {
    report(key, { checking: false, result: null });
    return;
  }
  report(key, { checking: false, result });
  if (!result?.success) return;
  const now = useIdeStore.getState();
  const index = target ? now.openFiles.findIndex((f) => f.path === target.path) : -1;
  if (index < 0 || converterFor(now.openFiles[index].name) !== null) {
    now.addLog('system', `AI code not applied: ${target?.name ?? 'no file'} is not an open Structured Text file`);
    return;
  }
  now.updateFileContent(index, code);
}
