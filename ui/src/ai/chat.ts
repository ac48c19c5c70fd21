// What the AI chat sends and what it finds in an answer.

import type { ChatMessage, CompileResult, Diagnostic, OpenFile } from '../store/types';

/** At most this many stored messages go with a request. */
export const AI_HISTORY_LIMIT = 100;

export const CLAUDE_MODELS = ['claude-sonnet-4-6', 'claude-opus-4-7', 'claude-haiku-4-5-20251001'];
export const OLLAMA_MODELS = ['codellama:13b', 'codellama:7b', 'deepseek-coder:6.7b', 'llama3.1:8b', 'mistral:7b'];

export function modelsOf(provider: string): string[] {
  return provider === 'ollama' ? OLLAMA_MODELS : CLAUDE_MODELS;
}

/** The short form of a model name shown in the panel's header. */
export function modelShortName(model: string): string {
  return model.split(':')[0].split('-').pop() ?? model;
}

export interface PromptSource {
  openFiles: OpenFile[];
  activeFileIndex: number;
  diagnostics: Diagnostic[];
}

const FENCE = '```';

export function buildAiSystemPrompt(s: PromptSource): string {
  const active = s.openFiles[s.activeFileIndex];
  const diagnostics =
    s.diagnostics.length > 0
      ? 'Compile diagnostics:\n' +
        s.diagnostics
          .slice(0, 10)
          .map((d) => `  ${d.severity}: line ${d.line} — ${d.message}`)
          .join('\n')
      : 'No compile errors.';
  const others =
    s.openFiles.length > 1
      ? 'Other open POUs: ' + s.openFiles.filter((_, i) => i !== s.activeFileIndex).map((f) => f.name).join(', ')
      : '';
  return [
    'You are an IEC 61131-3 Structured Text PLC programming assistant.',
    'Current PLC code:',
    FENCE + 'st',
    active?.content ?? '',
    FENCE,
    diagnostics,
    others,
    '',
    'Help the user write, debug, explain or optimise their PLC Structured Text programs. ' +
      'When generating code, wrap it in ```st code blocks. Keep explanations concise. ' +
      'Always output valid IEC 61131-3 ST syntax.',
  ].join('\n');
}

/** The messages of one request: the system message, then the recent conversation. */
export function buildChatRequest(stored: readonly ChatMessage[], systemPrompt: string): ChatMessage[] {
  const recent = stored.length > AI_HISTORY_LIMIT ? stored.slice(-AI_HISTORY_LIMIT) : stored;
  return [
    { role: 'system', content: systemPrompt },
    ...recent.filter((m) => !(m.role === 'assistant' && m.content === '')).map((m) => ({ role: m.role, content: m.content })),
  ];
}

// The tag of a fence that opens Structured Text code: none, st, iecst or "structured text" with
// at most one character between the words, then blanks up to the line feed.
const ST_OPENING = /^(?:st|iecst|structured.?text)?[^\S\n]*\n/i;

/**
 * The Structured Text code blocks of an answer. Fences pair in order of appearance, so a block of
 * another language is skipped whole and its closing fence never opens a block.
 */
export function extractCodeBlocks(content: string): string[] {
  const blocks: string[] = [];
  let from = 0;
  for (;;) {
    const open = content.indexOf(FENCE, from);
    if (open < 0) break;
    const close = content.indexOf(FENCE, open + FENCE.length);
    if (close < 0) break;
    const inner = content.slice(open + FENCE.length, close);
    const tag = ST_OPENING.exec(inner);
    if (tag) blocks.push(inner.slice(tag[0].length).trim());
    from = close + FENCE.length;
  }
  return blocks;
}

export function errorCount(result: CompileResult): number {
  return (result.diagnostics ?? []).filter((d) => d.severity === 'error').length;
}

/**
 * Cuts a text into pieces for display: at most `maxLines` lines or `maxChars` characters each,
 * cut after a line feed where there is one. The pieces joined give the text back.
 */
export function splitForDisplay(text: string, maxLines = 50, maxChars = 8000): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (start < text.length) {
    let end = start;
    let lines = 0;
    while (lines < maxLines) {
      const nl = text.indexOf('\n', end);
      if (nl < 0 || nl + 1 - start > maxChars) break;
      end = nl + 1;
      lines++;
    }
    if (end === start) end = Math.min(text.length, start + maxChars);
    pieces.push(text.slice(start, end));
    start = end;
  }
  return pieces;
}
