import { beforeEach, describe, expect, it, vi } from 'vitest';

type Cb = (payload: unknown) => void;
const order: string[] = [];
const handlers = new Map<string, Cb>();
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];

vi.mock('../bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    order.push(`invoke ${cmd}`);
    calls.push({ cmd, args });
    const r = replies[cmd];
    return r ? r(args) : null;
  }),
  listen: vi.fn(async (event: string, cb: Cb) => {
    await Promise.resolve();
    order.push(`listen ${event}`);
    handlers.set(event, cb);
    return () => {
      if (handlers.get(event) === cb) handlers.delete(event);
    };
  }),
  openDialog: vi.fn(async () => null),
  saveDialog: vi.fn(async () => null),
}));

import { initialState, useIdeStore } from '../store/ideStore';
import type { ChatMessage, CompileResult, Diagnostic } from '../store/types';
import { buildAiSystemPrompt, buildChatRequest, extractCodeBlocks, modelShortName, splitForDisplay } from './chat';
import { chatStream, sendChatMessage, validateAndApply, type Validation } from './session';

const store = () => useIdeStore.getState();
const flush = () => new Promise((r) => setTimeout(r, 0));
const F = '```';

beforeEach(() => {
  useIdeStore.setState({ ...initialState });
  order.length = 0;
  calls.length = 0;
  handlers.clear();
  replies = {};
});

describe('extractCodeBlocks', () => {
  it.each([
    ['st, Structured Text and untagged before json', `${F}st\nA;\n${F} x ${F}Structured Text\nB;${F}\n${F}\nC;\n${F}\n${F}json\n{}\n${F}`, ['A;', 'B;', 'C;']],
    ['json before st: the prose between is no code', `${F}json\n{"a":1}\n${F}\nsome prose\n${F}st\nx := 1;\n${F}`, ['x := 1;']],
    ['iecst and structured_text in any case', `${F}IECST \nA;${F}${F}structured_text\nB;${F}`, ['A;', 'B;']],
    ['code on the fence line', `${F}st x := 1;\n${F}`, []],
    ['an unterminated fence', `${F}st\nx := 1;`, []],
    ['blank lines inside are trimmed away', `${F}\n\n  x := 1;\n\n${F}`, ['x := 1;']],
  ])('%s', (_name, content, blocks) => {
    expect(extractCodeBlocks(content)).toEqual(blocks);
  });
});

describe('splitForDisplay', () => {
  it.each([
    ['', []],
    ['a\nb\nc', ['a\n', 'b\n', 'c']],
    ['a\nb\nc\n', ['a\n', 'b\n', 'c\n']],
    ['abcdefg', ['abc', 'def', 'g']],
    ['ab\nabcdef\n', ['ab\n', 'abc', 'def', '\n']],
  ])('%j', (text, pieces) => {
    expect(splitForDisplay(text, 2, 3)).toEqual(pieces);
    expect(splitForDisplay(text, 2, 3).join('')).toBe(text);
    expect(splitForDisplay('a\nb\nc\n', 2, 100)).toEqual(['a\nb\n', 'c\n']);
  });
});

describe('request', () => {
  const diag = (i: number): Diagnostic => ({
    severity: 'error', message: `m${i}`, line: i, col: 1, end_line: i, end_col: 2, source: 'parser',
  });

  it('system message with three files and eleven diagnostics', () => {
    const files = ['A.st', 'B.st', 'C.st'].map((name) => ({ name, path: name, content: `PROGRAM ${name[0]} END_PROGRAM`, modified: false }));
    const text = buildAiSystemPrompt({ openFiles: files, activeFileIndex: 1, diagnostics: Array.from({ length: 11 }, (_, i) => diag(i + 1)) });
    const lines = text.split('\n');
    expect(lines.slice(0, 5)).toEqual([
      'You are an IEC 61131-3 Structured Text PLC programming assistant.',
      'Current PLC code:',
      F + 'st',
      'PROGRAM B END_PROGRAM',
      F,
    ]);
    expect(lines[5]).toBe('Compile diagnostics:');
    expect(lines.slice(6, 16)).toEqual(Array.from({ length: 10 }, (_, i) => `  error: line ${i + 1} — m${i + 1}`));
    expect(lines[16]).toBe('Other open POUs: A.st, C.st');
    expect(lines[17]).toBe('');
    expect(lines.length).toBe(19);
    const one = buildAiSystemPrompt({ openFiles: files.slice(0, 1), activeFileIndex: 0, diagnostics: [] }).split('\n');
    expect(one[5]).toBe('No compile errors.');
    expect(one[6]).toBe('');
  });

  it('the 101-message conversation sends the system message and the last 100 less the placeholder', () => {
    const stored: ChatMessage[] = Array.from({ length: 100 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `c${i}` }));
    stored.push({ role: 'assistant', content: '' });
    const sent = buildChatRequest(stored, 'SYS');
    expect(sent).toHaveLength(100);
    expect(sent[0]).toEqual({ role: 'system', content: 'SYS' });
    expect(sent[1].content).toBe('c1');
    expect(sent[99].content).toBe('c99');
  });

  it.each([
    ['codellama:13b', 'codellama'],
    ['deepseek-coder:6.7b', 'coder'],
    ['claude-sonnet-4-6', '6'],
  ])('short model name of %s', (model, short) => expect(modelShortName(model)).toBe(short));
});

describe('sendChatMessage', () => {
  it('subscribes to both events before the request and streams the answer in', async () => {
    let finish!: () => void;
    replies.chat_ollama_stream = () => new Promise<void>((r) => (finish = r));
    useIdeStore.setState({ aiProvider: 'ollama', aiModel: 'codellama:13b', ollamaEndpoint: '127.0.0.1:9' });
    const sent = sendChatMessage('  hello  ');
    await flush();
    expect(order).toEqual(['listen ai-chunk', 'listen ai-done', 'invoke chat_ollama_stream']);
    expect(calls[0].args).toMatchObject({ endpoint: '127.0.0.1:9', model: 'codellama:13b' });
    const messages = calls[0].args.messages as ChatMessage[];
    expect(messages.map((m) => m.role)).toEqual(['system', 'user']);
    expect(messages[1].content).toBe('hello');
    expect(store().aiStreaming).toBe(true);
    expect(await sendChatMessage('again')).toBe(false);
    handlers.get('ai-chunk')!('Hel');
    handlers.get('ai-chunk')!('lo <b>x</b>');
    await new Promise((r) => setTimeout(r, 40));
    expect(chatStream.text()).toBe('Hello <b>x</b>');
    handlers.get('ai-done')!(null);
    finish();
    await sent;
    expect(store().aiStreaming).toBe(false);
    expect(store().aiMessages).toEqual([
      { role: 'user', content: 'hello' },
      { role: 'assistant', content: 'Hello <b>x</b>' },
    ]);
    expect(handlers.size).toBe(0);
  });

  it('a failed request ends as "Error: ..." after the partial answer', async () => {
    replies.chat_claude_stream = async () => {
      handlers.get('ai-chunk')!('partial');
      handlers.get('ai-done')!(null);
      throw 'Claude API error 401: {"error":"bad key"}';
    };
    useIdeStore.setState({ aiApiKey: 'sk-test' });
    await sendChatMessage('hi');
    expect(calls[0].args).toMatchObject({ apiKey: 'sk-test', model: 'claude-sonnet-4-6' });
    expect(store().aiMessages.at(-1)).toEqual({ role: 'assistant', content: 'Error: Claude API error 401: {"error":"bad key"}' });
    expect(store().aiStreaming).toBe(false);
  });

  it('Clear during a request places no answer', async () => {
    let finish!: () => void;
    replies.chat_claude_stream = () => new Promise<void>((r) => (finish = r));
    const sent = sendChatMessage('hi');
    await flush();
    store().clearAiMessages();
    handlers.get('ai-chunk')!('late');
    handlers.get('ai-done')!(null);
    finish();
    await sent;
    expect(store().aiMessages).toEqual([]);
  });
});

describe('validateAndApply', () => {
  const ok: CompileResult = { success: true, diagnostics: [], pou_count: 1, variable_count: 0, module: null };
  const files = [
    { name: 'Main.st', path: 'Main.st', content: 'default', modified: false },
    { name: 'Main.st', path: '/proj/Main.st', content: 'from folder', modified: false },
    { name: 'Line.fbd', path: 'Line.fbd', content: '{"nodes":[]}', modified: false },
  ];

  async function validateHeld(activeAtClick: number, during: () => void, result: CompileResult = ok) {
    let answer!: (r: CompileResult) => void;
    replies.compile_source = () => new Promise<CompileResult>((r) => (answer = r));
    useIdeStore.setState({ openFiles: files.map((f) => ({ ...f })), activeFileIndex: activeAtClick });
    const seen: Validation[] = [];
    const done = validateAndApply('PROGRAM P END_PROGRAM', (_k, v) => seen.push(v));
    await flush();
    during();
    answer(result);
    await done;
    return seen;
  }

  it('applies to the file active at the click, found by its path, and only checks', async () => {
    const seen = await validateHeld(1, () => store().setActiveFile(0));
    expect(calls[0].args).toEqual({ source: 'PROGRAM P END_PROGRAM', fileName: 'AI_Generated.st', checkOnly: true });
    expect(seen.map((v) => v.checking)).toEqual([true, false]);
    expect(store().openFiles.map((f) => f.content)).toEqual(['default', 'PROGRAM P END_PROGRAM', '{"nodes":[]}']);
    expect(store().openFiles[1].modified).toBe(true);
  });

  it('finds the file by path after tabs before it were closed', async () => {
    await validateHeld(1, () => store().closeFile(0));
    expect(store().openFiles.map((f) => f.content)).toEqual(['PROGRAM P END_PROGRAM', '{"nodes":[]}']);
  });

  it('leaves a diagram, and a file closed meanwhile, unchanged', async () => {
    await validateHeld(2, () => undefined);
    expect(store().openFiles[2].content).toBe('{"nodes":[]}');
    expect(store().log.at(-1)?.message).toBe('AI code not applied: Line.fbd is not an open Structured Text file');
    await validateHeld(1, () => store().closeFile(1));
    expect(store().openFiles.map((f) => f.content)).toEqual(['default', '{"nodes":[]}']);
    expect(store().log.at(-1)?.message).toBe('AI code not applied: Main.st is not an open Structured Text file');
  });

  it('a failed compile applies nothing', async () => {
    const bad: CompileResult = { ...ok, success: false, diagnostics: [{ severity: 'error', message: 'x', line: 1, col: 1, end_line: 1, end_col: 1, source: 'p' }] };
    const seen = await validateHeld(0, () => undefined, bad);
    expect(seen[1].result).toBe(bad);
    expect(store().openFiles[0].content).toBe('default');
  });
});
