// Text search and cross-reference over the open files, line by line. Pure functions: the search
// runs them inside a worker, the cross-reference on the page.

export interface SearchFile {
  name: string;
  path: string;
  content: string;
}

export interface SearchHit {
  file: string;
  path: string;
  line: number;
  col: number;
  text: string;
}

export type ReferenceKind = 'declare' | 'write' | 'read';

export interface Reference {
  file: string;
  path: string;
  line: number;
  context: string;
  kind: ReferenceKind;
}

/** A search stops once it holds more hits than this; the extra one shows the limit was passed. */
export const SEARCH_HIT_LIMIT = 200;
/** The cross-reference stops once it holds more references than this. */
export const REFERENCE_LIMIT = 100;
/** A hit keeps at most this many characters of its line. */
export const LINE_TEXT_LIMIT = 1000;

const SPECIAL = /[.*+?^${}()|[\]\\]/g;

export function escapeRegExp(text: string): string {
  return text.replace(SPECIAL, '\\$&');
}

// The characters that String.prototype.trim removes.
const BLANK = /[\s\uFEFF\xA0]/;
const isBlank = (line: string, i: number) => BLANK.test(line[i]);

/**
 * The trimmed line as shown beside a hit. A line longer than the limit is cut to a window around
 * the match, so a huge one-line file never travels whole with every hit.
 */
export function lineText(line: string, matchIndex: number): string {
  let lo = 0;
  let hi = line.length;
  while (lo < hi && isBlank(line, lo)) lo++;
  while (hi > lo && isBlank(line, hi - 1)) hi--;
  if (hi - lo <= LINE_TEXT_LIMIT) return line.slice(lo, hi);
  const start = Math.max(lo, Math.min(matchIndex - 100, hi - LINE_TEXT_LIMIT));
  const end = start + LINE_TEXT_LIMIT;
  const cutStart = start > lo;
  const cutEnd = end < hi;
  return (cutStart ? '…' : '') + line.slice(start + (cutStart ? 1 : 0), end - (cutEnd ? 1 : 0)) + (cutEnd ? '…' : '');
}

/** The pattern a query stands for, or null for an empty query or an invalid regular expression. */
export function searchSource(query: string, useRegex: boolean): string | null {
  if (query.trim() === '') return null;
  const source = useRegex ? query : escapeRegExp(query);
  try {
    new RegExp(source, 'gi');
  } catch {
    return null;
  }
  return source;
}

// A negative lookaround can tell a line's own start or end from a line feed beside it; only then
// does a match in the whole text fail to point at every line that matches on its own.
const LINE_SENSITIVE = /\(\?<?!/;

/**
 * Every match of the query in every line of the files, in file and line order, at most one past
 * the hit limit. An empty match counts as a hit and moves the search on by one character.
 */
export function searchFiles(files: readonly SearchFile[], query: string, useRegex: boolean): SearchHit[] {
  const source = searchSource(query, useRegex);
  if (source === null) return [];
  const lineRe = new RegExp(source, 'gi');
  const wholeRe = LINE_SENSITIVE.test(source) ? null : new RegExp(source, 'gim');
  const hits: SearchHit[] = [];
  const full = () => hits.length > SEARCH_HIT_LIMIT;

  const searchLine = (file: SearchFile, lineNo: number, line: string) => {
    lineRe.lastIndex = 0;
    let m: RegExpExecArray | null;
    while ((m = lineRe.exec(line)) !== null) {
      hits.push({ file: file.name, path: file.path, line: lineNo, col: m.index + 1, text: lineText(line, m.index) });
      if (full()) return;
      if (m[0].length === 0) lineRe.lastIndex++;
    }
  };

  for (const file of files) {
    const text = file.content;
    // The line that starts at `start` and its number.
    let lineNo = 1;
    let start = 0;
    const lineEnd = (from: number) => {
      const nl = text.indexOf('\n', from);
      return nl < 0 ? text.length : nl;
    };
    if (wholeRe === null) {
      while (start <= text.length) {
        const end = lineEnd(start);
        searchLine(file, lineNo, text.slice(start, end));
        if (full()) return hits;
        start = end + 1;
        lineNo++;
      }
      continue;
    }
    // Only the lines that a match in the whole text touches can match on their own.
    wholeRe.lastIndex = 0;
    let m: RegExpExecArray | null;
    while ((m = wholeRe.exec(text)) !== null) {
      const last = m.index + Math.max(m[0].length - 1, 0);
      let end = lineEnd(start);
      while (end < m.index) {
        start = end + 1;
        lineNo++;
        end = lineEnd(start);
      }
      for (;;) {
        searchLine(file, lineNo, text.slice(start, end));
        if (full()) return hits;
        start = end + 1;
        lineNo++;
        if (end >= last || start > text.length) break;
        end = lineEnd(start);
      }
      if (start > text.length) break;
      wholeRe.lastIndex = start;
    }
  }
  return hits;
}

/** Declarations, writes and reads of one variable, by its exact (case-sensitive) name. */
export function findReferencesIn(files: readonly SearchFile[], name: string): Reference[] {
  const trimmed = name.trim();
  if (trimmed === '') return [];
  const word = `\\b${escapeRegExp(trimmed)}\\b`;
  const occurrence = new RegExp(word, 'g');
  const declaration = new RegExp(`${word}\\s*:(?!=)`);
  const write = new RegExp(`(?:^|[,;])\\s*${word}\\s*:=`);
  const refs: Reference[] = [];
  for (const file of files) {
    const text = file.content;
    if (!text.includes(trimmed)) continue;
    let start = 0;
    for (let lineNo = 1; start <= text.length; lineNo++) {
      const nl = text.indexOf('\n', start);
      const end = nl < 0 ? text.length : nl;
      const line = text.slice(start, end);
      start = end + 1;
      occurrence.lastIndex = 0;
      const first = occurrence.exec(line);
      if (!first) continue;
      const add = (kind: ReferenceKind) =>
        refs.push({ file: file.name, path: file.path, line: lineNo, context: lineText(line, first.index), kind });
      if (declaration.test(line)) {
        add('declare');
        continue;
      }
      const writes = write.test(line) ? 1 : 0;
      if (writes) add('write');
      let count = 1;
      while (occurrence.exec(line) !== null) count++;
      if (count > writes) add('read');
      if (refs.length > REFERENCE_LIMIT) return refs;
    }
  }
  return refs;
}
