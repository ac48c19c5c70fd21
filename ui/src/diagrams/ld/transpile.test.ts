import { describe, expect, it } from 'vitest';
import { type TranspileCase as Case, describeCases, describeMalformed, err, warn } from '../../test/transpile-cases';
import { LD_PALETTE, findLdPaletteEntry, isCoil, isContact, isRungOutput, makeLdElement, makeLdPath, makeLdRung, nextLdId } from './document';
import { MAX_LD_GRAPH_PATHS, convertLdGraphToRungs, normalizeLdDocument } from './graph';
import { LD_SAMPLES } from './samples';
import { transpileLdToSt } from './transpile';

// Elements with fixed ids so the fallback names in the expectations are readable.
let n = 0;
const el = (type: string, fields: Record<string, unknown> = {}) => ({ id: `e_${++n}`, type, ...fields });
const X = (type: string, v: string) => el(type, { variable: v, registerType: v[0] === 'X' || v[0] === 'Y' ? v[0] : 'M' });
const path = (...elements: unknown[]) => ({ id: 'p', elements });
const rung = (id: string, ...paths: unknown[]) => ({ id, paths });
const doc = (rungs: unknown[], programName = 'P') => ({ version: '2.0', programName, rungs });

const cases: Case[] = [
  { name: 'no rungs, whatever the name', document: doc([], 'not valid!'), lines: ['PROGRAM not valid!', 'END_PROGRAM'] },
  {
    name: 'seal-in: a Y contact and the Y coil are declared once under VAR_OUTPUT; paths are ORed in brackets',
    document: doc([rung('r1', path(X('contact_no', 'X0'), X('contact_nc', 'X1'), X('coil', 'Y0')), path(X('contact_no', 'Y0'), X('contact_nc', 'X1'), X('coil', 'Y0')))]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      '',
      '    Y0 := (X0 AND NOT X1 OR Y0 AND NOT X1);',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a rung without contacts is TRUE; of two coils only the last is written, both declared; X as coil goes to VAR',
    document: doc([rung('r1', path(X('coil', 'M1')), path(X('coil', 'X5'))), rung('r2', path(X('contact_no', 'X0'), X('coil', 'X0')))]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      'END_VAR',
      'VAR',
      '    M1 : BOOL;',
      '    X5 : BOOL;',
      'END_VAR',
      '',
      '    X5 := TRUE;',
      '    X0 := X0;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'set, reset and toggle coils; a later internal use replaces the type, not the place',
    document: doc([
      rung('r1', path(X('contact_no', 'X0'), el('coil_set', { variable: 'M0', variableType: 'INT' }))),
      rung('r2', path(X('contact_no', 'X1'), X('coil_reset', 'M0'))),
      rung('r3', path(X('contact_no', 'X2'), X('coil_toggle', 'M2'))),
    ]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      '    X2 : BOOL;',
      'END_VAR',
      'VAR',
      '    M0 : BOOL;',
      '    M2 : BOOL;',
      'END_VAR',
      '',
      '    IF X0 THEN M0 := TRUE; END_IF;',
      '    IF X1 THEN M0 := FALSE; END_IF;',
      '    IF X2 THEN M2 := NOT M2; END_IF;',
      'END_PROGRAM',
    ],
    diagnostics: [warn('Toggle coil "M2" toggles every scan cycle — consider using R_TRIG')],
  },
  {
    name: 'edge contacts: trigger calls stand first in reverse order and are declared after the instances',
    document: doc([
      rung('r1', path(X('contact_re', 'X0'), el('fb_block', { blockType: 'TON', instanceName: 't1', pinValues: { PT: 'T#1S' } }))),
      rung('r2', path(X('contact_fe', 'X1'), X('coil', 'Y0'))),
    ]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      'VAR',
      '    t1 : TON;',
      '    __rtrig_1 : R_TRIG;',
      '    __ftrig_2 : F_TRIG;',
      'END_VAR',
      '',
      '    __ftrig_2(CLK := X1);',
      '    __rtrig_1(CLK := X0);',
      '    t1(IN := __rtrig_1.Q, PT := T#1S);',
      '    Y0 := __ftrig_2.Q;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'elements without names read fallback names; only the block instance is declared',
    document: doc([
      rung('r1', path({ id: 'e_a', type: 'contact_no' }, { id: 'e_b', type: 'coil' })),
      rung('r2', path({ id: 'e_c', type: 'contact_nc' }, { id: 'e-d', type: 'fb_block', blockType: 'TOF' })),
    ]),
    lines: ['PROGRAM P', 'VAR', '    __fb_e_d : TOF;', 'END_VAR', '', '    __coil_e_b := __var_e_a;', '    __fb_e_d(IN := NOT __var_e_c);', 'END_PROGRAM'],
  },
  {
    name: 'CTU takes the rung as CU and its constants in pin order; a constant for the power input is ignored',
    document: doc([
      rung('r1', path(X('contact_no', 'X0'), el('fb_block', { blockType: 'CTU', instanceName: 'cnt', pinValues: { PV: '10', R: 'FALSE', CU: 'TRUE' } }))),
      rung('r2', path(el('fb_block', { blockType: 'TP', instanceName: 'pulse', pinValues: { IN: 'X0', PT: 'T#2S' } }))),
      rung('r3', path(X('contact_no', 'cnt.Q'), X('coil', 'Y0'))),
    ]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      'VAR',
      '    cnt : CTU;',
      '    pulse : TP;',
      'END_VAR',
      '',
      '    cnt(CU := X0, R := FALSE, PV := 10);',
      '    pulse(IN := TRUE, PT := T#2S);',
      '    Y0 := cnt.Q;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'functions write their result to the element variable when the rung is on, without an instance',
    document: doc([
      rung('r1', path(X('contact_no', 'X0'), el('fb_block', { blockType: 'MOVE', variable: 'D5', instanceName: 'mv', pinValues: { IN: '42' } }))),
      rung('r2', path(el('fb_block', { blockType: 'ADD', variable: 'D6', pinValues: { IN1: 'D5', IN2: '1' } }))),
      rung('r3', path(X('contact_no', 'X1'), X('contact_no', 'X2'), el('fb_block', { blockType: 'GT', variable: 'hot', pinValues: { IN1: 'D6', IN2: '100' } }))),
      rung('r4', path(X('contact_no', 'hot'), X('coil', 'Y0'))),
    ]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      '    X2 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      'VAR',
      '    D5 : INT;',
      '    D6 : INT;',
      '    hot : BOOL;',
      'END_VAR',
      '',
      '    IF X0 THEN D5 := 42; END_IF;',
      '    D6 := D5 + 1;',
      '    IF X1 AND X2 THEN hot := D6 > 100; END_IF;',
      '    Y0 := hot;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a function without output variable or input value is refused, naming the block and rung',
    document: doc([
      rung('r1', path(X('contact_no', 'X0'), el('fb_block', { blockType: 'ADD', variable: '', pinValues: { IN1: '1', IN2: '2' } }))),
      { id: 'r2', label: 'Compare', paths: [path(el('fb_block', { blockType: 'GT', variable: 'big', pinValues: { IN1: 'D0' } }))] },
    ]),
    lines: null,
    diagnostics: [err('Block "ADD" in rung "r1" has no output variable'), err('Block "GT" in rung "Compare" has no value for pin "IN2"')],
  },
  {
    name: 'edge blocks take the rung as CLK; bistables are refused; unknown block types are skipped',
    document: doc([
      rung('r1', path(X('contact_no', 'X0'), el('fb_block', { blockType: 'R_TRIG', instanceName: 'rise' }))),
      rung('r2', path(el('fb_block', { blockType: 'NOPE' }))),
    ]),
    lines: ['PROGRAM P', 'VAR_INPUT', '    X0 : BOOL;', 'END_VAR', 'VAR', '    rise : R_TRIG;', 'END_VAR', '', '    rise(CLK := X0);', 'END_PROGRAM'],
    diagnostics: [warn('Block "NOPE" in rung "r2" is not a known block type — rung skipped')],
  },
  {
    name: 'SR in a rung is refused',
    document: doc([rung('r1', path(X('contact_no', 'X0'), el('fb_block', { blockType: 'SR', instanceName: 'latch' })))]),
    lines: null,
    diagnostics: [err('Block "SR" in rung "r1" is not supported in ladder diagrams — use set and reset coils')],
  },
  {
    name: 'a rung without output is skipped with a warning naming its label, else its id',
    document: doc([{ id: 'r1', label: 'Interlock', paths: [path(X('contact_no', 'X0'))] }, rung('r2', path(X('contact_no', 'X1'))), rung('r3', path(X('coil', 'Y1')))]),
    lines: ['PROGRAM P', 'VAR_INPUT', '    X0 : BOOL;', '    X1 : BOOL;', 'END_VAR', 'VAR_OUTPUT', '    Y1 : BOOL;', 'END_VAR', '', '    Y1 := TRUE;', 'END_PROGRAM'],
    diagnostics: [warn('Rung "Interlock" has no output'), warn('Rung "r2" has no output')],
  },
  {
    name: 'all name errors are reported after an invalid program name; references are valid only on contacts',
    document: doc(
      [rung('r1', path(X('contact_no', 'a.b.c'), X('contact_no', 'ok.Q'), el('coil', { variable: 'out.Q' }), el('fb_block', { instanceName: '9t' })))],
      'bad-name',
    ),
    lines: null,
    diagnostics: [
      err('Invalid program name: "bad-name"'),
      err('Invalid variable name: "a.b.c"'),
      err('Invalid variable name: "out.Q"'),
      err('Invalid instance name: "9t"'),
    ],
  },
  {
    name: 'a type that is not a type name is refused rather than written into the declarations',
    document: doc([
      rung('r1', path(el('contact_no', { variable: 'M0', variableType: 'BOOL := TRUE; Evil : INT' }), el('coil', { variable: 'M1', variableType: 'REAL' }))),
      rung('r2', path(el('fb_block', { blockType: 'MOVE', variable: 'D0', variableType: 'INT; END_VAR', pinValues: { IN: '1' } }))),
    ]),
    lines: null,
    diagnostics: [err('Invalid type "BOOL := TRUE; Evil : INT" for variable "M0"'), err('Invalid type "INT; END_VAR" for variable "D0"')],
  },
];

describeCases('transpileLdToSt', transpileLdToSt, cases);

describeMalformed('transpileLdToSt on a malformed document', transpileLdToSt, [
  ['the older node-and-wire form', { programName: 'P', nodes: [], edges: [] }, 'LD parse error: rungs is not a list'],
  ['a rung without paths', { programName: 'P', rungs: [{ id: 'r_1' }] }, 'LD parse error: paths of rung r_1 is not a list'],
  ['a path without elements', { programName: 'P', rungs: [{ id: 'r_1', paths: [{ id: 'p' }] }] }, 'LD parse error: elements of path 1 of rung r_1 is not a list'],
  ['an element that is no object', { programName: 'P', rungs: [{ id: 'r_1', paths: [{ elements: [7] }] }] }, 'LD parse error: element 1 of path 1 of rung r_1 is not an object'],
  ['no program name', { rungs: [] }, 'Invalid LD diagram: missing required fields'],
]);

describe('ladder ids, palette and samples', () => {
  it('draws element, path and rung ids from one counter; the samples took the first numbers', () => {
    const motor = LD_SAMPLES[0].program.rungs[0];
    expect(motor.paths.map((p) => [p.id, ...p.elements.map((e) => e.id)])).toEqual([
      ['p_4', 'e_1', 'e_2', 'e_3'],
      ['p_8', 'e_5', 'e_6', 'e_7'],
    ]);
    expect(motor.id).toBe('r_9');
    const base = Number(nextLdId('e').slice(2));
    const element = makeLdElement('coil', { variable: 'Y0' });
    const rung = makeLdRung([makeLdPath([element])], 'Main');
    expect(element).toEqual({ id: `e_${base + 1}`, type: 'coil', variable: 'Y0' });
    expect(rung).toEqual({ id: `r_${base + 3}`, label: 'Main', paths: [{ id: `p_${base + 2}`, elements: [element] }] });
  });

  it('finds palette entries by type and block type and classifies element kinds', () => {
    expect(LD_PALETTE).toHaveLength(16);
    expect(findLdPaletteEntry('fb_block', 'GT')).toMatchObject({ label: 'GT', symbol: 'CMP', category: 'function' });
    expect(findLdPaletteEntry('coil_set')?.label).toBe('Set Coil');
    expect(findLdPaletteEntry('fb_block', 'SR')).toBeUndefined();
    expect([isContact('contact_fe'), isCoil('coil_toggle'), isRungOutput('fb_block'), isRungOutput('contact_no')]).toEqual([true, true, true, false]);
  });
});

describe('convertLdGraphToRungs', () => {
  const node = (id: string, elementType: string, extra: Record<string, unknown> = {}) => ({ id, data: { elementType, ...extra } });
  const edges = (...pairs: string[]) => pairs.map((p) => ({ source: p.split('>')[0], target: p.split('>')[1] }));
  const shape = (d: ReturnType<typeof convertLdGraphToRungs>) =>
    d.rungs.map((r) => r.paths.map((p) => p.elements.map((e) => e.variable ?? e.type).join(' ')));

  it('turns a parallel branch into full paths of one rung, copying the element fields', () => {
    const result = convertLdGraphToRungs({
      programName: 'Old',
      nodes: [
        node('L', 'left_rail'),
        node('A', 'contact_no', { variableName: 'X0', registerType: 'X', registerNumber: 0 }),
        node('B', 'contact_nc', { variableName: 'X1' }),
        node('C', 'contact_no', { variableName: 'M0', variableType: 'BOOL' }),
        node('T', 'fb_block', { blockType: 'TON', instanceName: 't', pinValues: { PT: 'T#1S' } }),
        node('R', 'right_rail'),
      ],
      edges: edges('L>A', 'L>B', 'A>C', 'B>C', 'C>T', 'T>R'),
    });
    expect(result.version).toBe('2.0');
    expect(result.programName).toBe('Old');
    expect(shape(result)).toEqual([['X0 M0 fb_block', 'X1 M0 fb_block']]);
    const [first] = result.rungs[0].paths[0].elements;
    expect(first).toEqual({ id: first.id, type: 'contact_no', variable: 'X0', registerType: 'X', registerNumber: 0 });
    expect(result.rungs[0].paths[0].elements[2]).toMatchObject({ blockType: 'TON', instanceName: 't', pinValues: { PT: 'T#1S' } });
    const ids = [result.rungs[0].id, ...result.rungs[0].paths.flatMap((p) => [p.id, ...p.elements.map((e) => e.id)])];
    expect(ids.map((id) => id[0])).toEqual(['r', 'p', 'e', 'e', 'e', 'p', 'e', 'e', 'e']);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('makes one rung per output element, repeats shared elements, keeps elements after the output and drops dead ends', () => {
    const result = convertLdGraphToRungs({
      programName: 'Old',
      nodes: [
        node('L1', 'left_rail'),
        node('L2', 'left_rail'),
        node('A', 'contact_no', { variableName: 'A' }),
        node('Y1', 'coil', { variableName: 'Y1' }),
        node('Y2', 'coil', { variableName: 'Y2' }),
        node('D', 'contact_no', { variableName: 'D' }),
        node('Z', 'contact_no', { variableName: 'Z' }),
        node('R', 'right_rail'),
      ],
      edges: edges('L1>A', 'A>Y1', 'Y1>D', 'D>R', 'L2>A', 'A>Y2', 'Y2>R', 'L2>Z'),
    });
    expect(shape(result)).toEqual([['A Y1 D', 'A Y1 D'], ['A Y2', 'A Y2']]);
  });

  it('does not follow a wire loop forever', () => {
    const result = convertLdGraphToRungs({
      programName: 'Loop',
      nodes: [node('L', 'left_rail'), node('A', 'contact_no', { variableName: 'A' }), node('B', 'contact_no', { variableName: 'B' }), node('Y', 'coil', { variableName: 'Y' }), node('R', 'right_rail')],
      edges: edges('L>A', 'A>B', 'B>A', 'B>Y', 'Y>R', 'Y>B'),
    });
    expect(shape(result)).toEqual([['A B Y']]);
  });

  it('gives up on a graph whose number of ways explodes instead of enumerating them all', () => {
    const nodes = [node('L', 'left_rail')];
    const wires: string[] = [];
    let last = 'L';
    for (let i = 0; i < 16; i++) {
      nodes.push(node(`a${i}`, 'contact_no'), node(`b${i}`, 'contact_no'), node(`j${i}`, 'contact_no'));
      wires.push(`${last}>a${i}`, `${last}>b${i}`, `a${i}>j${i}`, `b${i}>j${i}`);
      last = `j${i}`;
    }
    nodes.push(node('Y', 'coil'), node('R', 'right_rail'));
    wires.push(`${last}>Y`, 'Y>R');
    expect(() => convertLdGraphToRungs({ programName: 'Big', nodes, edges: edges(...wires) })).toThrow(
      `Ladder graph has more than ${MAX_LD_GRAPH_PATHS} paths`,
    );
  });

  it('does not walk the ways into an unfinished rung that never reaches the right rail', () => {
    // 40 parallel pairs: 2^40 ways to the last contact, none of which goes on to a rail.
    const nodes = [node('L', 'left_rail'), node('A', 'contact_no', { variableName: 'A' }), node('Y', 'coil', { variableName: 'Y' }), node('R', 'right_rail')];
    const wires = ['L>A', 'A>Y', 'Y>R'];
    let last = 'L';
    for (let i = 0; i < 40; i++) {
      nodes.push(node(`a${i}`, 'contact_no'), node(`b${i}`, 'contact_no'), node(`j${i}`, 'contact_no'));
      wires.push(`${last}>a${i}`, `${last}>b${i}`, `a${i}>j${i}`, `b${i}>j${i}`);
      last = `j${i}`;
    }
    nodes.push(node('Open', 'coil', { variableName: 'Open' }));
    wires.push(`${last}>Open`);
    expect(shape(convertLdGraphToRungs({ programName: 'Unfinished', nodes, edges: edges(...wires) }))).toEqual([['A Y']]);
  });

  it('normalizes what the editor reads', () => {
    const rungForm = { version: '2.0', programName: 'P', rungs: [] };
    expect(normalizeLdDocument(rungForm)).toBe(rungForm);
    expect(normalizeLdDocument({ programName: 'G', nodes: [], edges: [] })).toEqual({ version: '2.0', programName: 'G', rungs: [] });
    expect(normalizeLdDocument('text')).toEqual({ version: '2.0', programName: 'Unknown', rungs: [] });
    expect(normalizeLdDocument(null)).toEqual({ version: '2.0', programName: 'Unknown', rungs: [] });
  });
});
