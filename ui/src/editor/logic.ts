// The editor's pure parts: the colouring scanner, the completion list, the mapping of compiler
// diagnostics onto the text, and the declaration search.

import {
  ST_COMPLETION_KEYWORDS,
  ST_COMPLETION_TYPES,
  ST_HIGHLIGHT_ATOMS,
  ST_HIGHLIGHT_KEYWORDS,
  ST_HIGHLIGHT_TYPES,
  ST_RESERVED_WORDS,
  ST_SNIPPETS,
  ST_STANDARD_FUNCTIONS,
} from './tables';

export interface Mark {
  from: number;
  to: number;
  cls: string;
}

const KEYWORDS = new Set(ST_HIGHLIGHT_KEYWORDS);
const TYPES = new Set(ST_HIGHLIGHT_TYPES);
const ATOMS = new Set(ST_HIGHLIGHT_ATOMS);

const isWordChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9_]/.test(c);
const ADDRESS = /^%[IQMiqm][XWDBxwdb]?[0-9]+(\.[0-9]+)*/;
const NUMBER = /^(0[xX][0-9a-fA-F]+|[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?)/;
const WORD = /^[A-Za-z_][A-Za-z0-9_]*/;
const OPERATORS = [':=', '<>', '<=', '>=', '**', '+', '-', '*', '/', '=', '<', '>'];

/** Colours one line of Structured Text; offsets are within the line. */
export function scanLine(line: string): Mark[] {
  const marks: Mark[] = [];
  let i = 0;
  while (i < line.length) {
    const rest = line.slice(i);
    const c = line[i];
    if (rest.startsWith('(*')) {
      const close = line.indexOf('*)', i + 2);
      const end = close < 0 ? line.length : close + 2;
      marks.push({ from: i, to: end, cls: 'st-cmt' });
      i = end;
      continue;
    }
    if (rest.startsWith('//')) {
      marks.push({ from: i, to: line.length, cls: 'st-cmt' });
      break;
    }
    if (c === "'") {
      const close = line.indexOf("'", i + 1);
      const end = close < 0 ? line.length : close + 1;
      marks.push({ from: i, to: end, cls: 'st-str' });
      i = end;
      continue;
    }
    if (c === '%') {
      const m = ADDRESS.exec(rest);
      if (m) {
        marks.push({ from: i, to: i + m[0].length, cls: 'st-addr' });
        i += m[0].length;
        continue;
      }
    }
    const atWordStart = !isWordChar(line[i - 1]);
    if (/[0-9]/.test(c) && atWordStart) {
      const m = NUMBER.exec(rest);
      if (m && !isWordChar(line[i + m[0].length])) {
        marks.push({ from: i, to: i + m[0].length, cls: 'st-num' });
        i += m[0].length;
        continue;
      }
    }
    if (/[A-Za-z_]/.test(c) && atWordStart) {
      const word = WORD.exec(rest)![0];
      const upper = word.toUpperCase();
      const end = i + word.length;
      let cls: string | null;
      if (KEYWORDS.has(upper)) cls = 'st-kw';
      else if (TYPES.has(upper)) cls = 'st-type';
      else if (ATOMS.has(upper)) cls = 'st-atom';
      else if (line[i - 1] === '.') cls = null;
      else if (line[end] === '(') cls = 'st-id';
      else {
        const after = line.slice(end).replace(/^ +/, '');
        cls = after.startsWith(':') && !after.startsWith(':=') ? null : 'st-id';
      }
      if (cls) marks.push({ from: i, to: end, cls });
      i = end;
      continue;
    }
    if (':=<>+-*/'.includes(c)) {
      const op = OPERATORS.find((o) => rest.startsWith(o));
      if (op) {
        marks.push({ from: i, to: i + op.length, cls: 'st-op' });
        i += op.length;
        continue;
      }
    }
    if ('()[];,.:'.includes(c)) {
      marks.push({ from: i, to: i + 1, cls: 'st-punct' });
      i += 1;
      continue;
    }
    // Not a word start (e.g. the letters of 12abc): skip the whole run of word characters.
    if (isWordChar(c)) {
      let j = i + 1;
      while (isWordChar(line[j])) j++;
      i = j;
      continue;
    }
    i += 1;
  }
  return marks;
}

export interface CompletionEntry {
  label: string;
  type: 'keyword' | 'type' | 'function' | 'text';
  boost?: number;
  detail?: string;
  info?: string;
  apply?: string;
}

/** What the completion offers for the word typed so far (upper-cased prefix match). */
export function completionEntries(typed: string): CompletionEntry[] {
  const t = typed.toUpperCase();
  const lower = t.toLowerCase();
  const out: CompletionEntry[] = [];
  for (const k of ST_COMPLETION_KEYWORDS) if (k.startsWith(t)) out.push({ label: k, type: 'keyword', boost: 2 });
  for (const k of ST_COMPLETION_TYPES) if (k.startsWith(t)) out.push({ label: k, type: 'type', boost: 1 });
  for (const f of ST_STANDARD_FUNCTIONS)
    if (f.name.startsWith(t)) out.push({ label: f.name, type: 'function', detail: f.detail, info: f.info });
  for (const s of ST_SNIPPETS)
    if (s.name.startsWith(lower)) out.push({ label: s.name, type: 'text', detail: s.detail, apply: s.text, boost: -1 });
  return out;
}

export interface LintDiagnosticIn {
  severity: string;
  message: string;
  line: number;
  col: number;
  end_line: number;
  end_col: number;
  source?: string;
}

export interface LintRange {
  from: number;
  to: number;
  severity: 'error' | 'warning' | 'info';
  message: string;
  source?: string;
}

/** Places compiler diagnostics on the text: lines clamped, at least one character wide. */
export function mapDiagnostics(text: string, diagnostics: readonly LintDiagnosticIn[]): LintRange[] {
  const lineStarts = [0];
  for (let i = 0; i < text.length; i++) if (text[i] === '\n') lineStarts.push(i + 1);
  const lastLine = lineStarts.length;
  const clampLine = (n: number) => Math.min(Math.max(n, 1), lastLine);
  const out: LintRange[] = [];
  for (const d of diagnostics) {
    if (!(d.line > 0 || d.message)) continue;
    const startLine = clampLine(d.line);
    const startCol = Math.max(d.col, 0);
    const start = Math.min(lineStarts[startLine - 1] + startCol, text.length);
    const endLine = Math.min(d.end_line > 0 ? d.end_line : startLine, lastLine);
    const endCol = d.end_col > 0 ? d.end_col : startCol + 1;
    const end = Math.min(lineStarts[endLine - 1] + endCol, text.length);
    out.push({
      from: Math.min(start, end),
      to: Math.max(start + 1, end),
      severity: d.severity === 'error' ? 'error' : d.severity === 'warning' ? 'warning' : 'info',
      message: d.message,
      source: d.source,
    });
  }
  return out;
}

/** The word around a position, or null for a reserved word or no word at all. */
export function wordAt(text: string, pos: number): { word: string; from: number; to: number } | null {
  let from = pos;
  let to = pos;
  while (from > 0 && isWordChar(text[from - 1])) from--;
  while (to < text.length && isWordChar(text[to])) to++;
  const word = text.slice(from, to);
  if (!word || ST_RESERVED_WORDS.has(word.toUpperCase())) return null;
  return { word, from, to };
}

/** The 1-based line of the first "word :" (or "word :=") in the text, or null. */
export function findDeclarationLine(text: string, word: string): number | null {
  const escaped = word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const m = new RegExp(`\\b${escaped}\\s*:`, 'i').exec(text);
  if (!m) return null;
  return text.slice(0, m.index).split('\n').length;
}
