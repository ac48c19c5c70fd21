import { describe, expect, it } from 'vitest';
import { parser } from './iecst.grammar';
import type { SyntaxNodeRef } from '@lezer/common';
import { completionEntries, findDeclarationLine, mapDiagnostics, scanLine, wordAt } from './logic';
import { ST_SNIPPETS } from './tables';

const marked = (line: string) => scanLine(line).map((m) => [line.slice(m.from, m.to), m.cls]);

describe('line scanner', () => {
  it.each<[string, [string, string][]]>([
    ['x : INT;', [[':', 'st-punct'], ['INT', 'st-type'], [';', 'st-punct']]],
    ['x := 1;', [['x', 'st-id'], [':=', 'st-op'], ['1', 'st-num'], [';', 'st-punct']]],
    ['a.b', [['a', 'st-id'], ['.', 'st-punct']]],
    ['TON(', [['TON', 'st-id'], ['(', 'st-punct']]],
    ['%QX0.1', [['%QX0.1', 'st-addr']]],
    ['%Z1', [['Z1', 'st-id']]],
    ['12abc', []],
    ["'it''s'", [["'it'", 'st-str'], ["'s'", 'st-str']]],
    ['(* a (* b *) c *)', [['(* a (* b *)', 'st-cmt'], ['c', 'st-id'], ['*', 'st-op'], [')', 'st-punct']]],
    ['IF a <> 0x1F THEN // note', [['IF', 'st-kw'], ['a', 'st-id'], ['<>', 'st-op'], ['0x1F', 'st-num'], ['THEN', 'st-kw'], ['// note', 'st-cmt']]],
    ['b := TRUE AND x ** 2.5e3;', [['b', 'st-id'], [':=', 'st-op'], ['TRUE', 'st-atom'], ['AND', 'st-kw'], ['x', 'st-id'], ['**', 'st-op'], ['2.5e3', 'st-num'], [';', 'st-punct']]],
  ])('%s', (line, expected) => expect(marked(line)).toEqual(expected));
});

describe('completion', () => {
  it('offers all 104 entries when asked with nothing typed', () => {
    const all = completionEntries('');
    expect(all).toHaveLength(104);
    expect(all.filter((e) => e.type === 'keyword')).toHaveLength(43);
    expect(all.filter((e) => e.type === 'type')).toHaveLength(11);
    expect(all.filter((e) => e.type === 'function')).toHaveLength(41);
    expect(all.filter((e) => e.type === 'text')).toHaveLength(9);
  });
  it('typing "if" offers the keyword and both IF snippets', () => {
    const labels = completionEntries('if').map((e) => `${e.type}:${e.label}`);
    expect(labels).toEqual(['keyword:IF', 'text:if', 'text:if_else']);
  });
  it('snippets insert their markers as they stand', () => {
    const forSnippet = completionEntries('for').find((e) => e.label === 'for');
    expect(forSnippet?.apply).toBe('FOR ${i} := ${1} TO ${10} BY ${1} DO\n    \nEND_FOR;');
    expect(ST_SNIPPETS.find((s) => s.name === 'case')?.text).toBe('CASE ${selector} OF\n    ${1}: \n    ELSE\n    \nEND_CASE;');
  });
  it('functions carry their detail and info', () => {
    expect(completionEntries('TO')).toContainEqual({
      label: 'TOF', type: 'function', detail: 'Timer Off Delay', info: 'TOF(IN := BOOL, PT := TIME) -> Q, ET',
    });
  });
});

describe('diagnostic ranges', () => {
  const text = 'PROGRAM Main\nVAR\nEND_VAR';
  const d = (line: number, col: number, end_line = 0, end_col = 0) => ({ severity: 'error', message: 'm', line, col, end_line, end_col });
  it.each([
    ['line 0 col 0 lands on the first character', d(0, 0), 0, 1],
    ['a parse error covers columns 1 to 5', d(1, 1, 1, 5), 1, 5],
    ['end 0 covers one character', d(2, 1), 14, 15],
    ['beyond the end is clamped', d(9, 40), text.length, text.length + 1],
  ])('%s', (_, diag, from, to) => {
    expect(mapDiagnostics(text, [diag])[0]).toMatchObject({ from, to });
  });
  it('maps severities and drops empty lineless entries', () => {
    const r = mapDiagnostics(text, [
      { ...d(1, 0), severity: 'hint' },
      { ...d(0, 0), message: '' },
      { ...d(1, 0), severity: 'warning' },
    ]);
    expect(r.map((x) => x.severity)).toEqual(['info', 'warning']);
  });
});

describe('go to declaration', () => {
  it('finds the first "name :" and ignores reserved words', () => {
    const text = 'VAR\n  x : INT;\n  counter : INT;\nEND_VAR\ncounter := 0;';
    expect(findDeclarationLine(text, 'counter')).toBe(3);
    expect(findDeclarationLine('counter := 0;\ncounter : INT;', 'COUNTER')).toBe(1);
    expect(findDeclarationLine(text, 'missing')).toBeNull();
    expect(wordAt('IF x THEN', 1)).toBeNull();
    expect(wordAt('a := TON;', 6)).toBeNull();
    expect(wordAt('a := counter;', 7)?.word).toBe('counter');
  });
});

describe('grammar', () => {
  const tree = (s: string) => parser.parse(s);
  it('parses the default program without error nodes', () => {
    const src = 'PROGRAM Main\nVAR\n  counter : INT := 0;\nEND_VAR\nIF counter > 100 THEN counter := 0; END_IF;\nEND_PROGRAM';
    let errors = 0;
    tree(src).iterate({ enter: (n: SyntaxNodeRef) => { if (n.type.isError) errors++; } });
    expect(errors).toBe(0);
  });
  it('nests block comments and joins doubled quotes', () => {
    const names: string[] = [];
    tree("(* a (* b *) c *) x := 'it''s';").iterate({ enter: (n: SyntaxNodeRef) => { names.push(n.name); } });
    expect(names.filter((n) => n === 'BlockComment')).toHaveLength(1);
    expect(names.filter((n) => n === 'StringLit')).toHaveLength(1);
  });
  it('keeps lower-case keywords as identifiers', () => {
    let errors = 0;
    tree('if := 1;').iterate({ enter: (n: SyntaxNodeRef) => { if (n.type.isError) errors++; } });
    expect(errors).toBe(0);
  });
});
