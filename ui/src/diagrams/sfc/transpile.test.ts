import { describe, expect, it } from 'vitest';
import { type TranspileCase as Case, describeCases, describeMalformed, err, warn } from '../../test/transpile-cases';
import { SFC_PALETTE, SFC_QUALIFIERS } from './document';
import { SFC_SAMPLES } from './samples';
import { transpileSfcToSt } from './transpile';

type Data = Record<string, unknown>;
const node = (id: string, elementType: string, data: Data = {}) => ({ id, type: elementType, position: { x: 0, y: 0 }, data: { elementType, pinValues: {}, ...data } });
const init = (id: string, stepName: string, actions: unknown[] = [{ qualifier: 'N', variableName: `${stepName}Out` }]) => node(id, 'initial_step', { stepName, actions });
const step = (id: string, stepName: string, actions: unknown[] = [{ qualifier: 'N', variableName: `${stepName}Out` }]) => node(id, 'step', { stepName, actions });
const trans = (id: string, condition: string) => node(id, 'transition', { condition });
const jump = (id: string, targetStepName: string) => node(id, 'jump', { targetStepName });
const links = (...pairs: string[]) => pairs.map((p, i) => ({ id: `e${i + 1}`, source: p.split('>')[0], target: p.split('>')[1] }));
const doc = (nodes: unknown[], edges: unknown[], extra: Data = {}) => ({ version: '1.0', programName: 'C', nodes, edges, viewport: { x: 0, y: 0, zoom: 1 }, ...extra });

const transition = (from: number, to: number, condition: string) => [
  `    IF _s${from} AND (${condition}) THEN`,
  `        _s${from} := FALSE;`,
  `        _s${to} := TRUE;`,
  '    END_IF;',
];
const flags = (count: number) => [
  ...Array.from({ length: count }, (_, i) => `    _s${i + 1} : BOOL${i === 0 ? ' := TRUE' : ''};`),
  ...Array.from({ length: count }, (_, i) => `    _s${i + 1}_prev : BOOL;`),
];
const prevs = (count: number) => Array.from({ length: count }, (_, i) => `    _s${i + 1}_prev := _s${i + 1};`);

/** Only the transition blocks of a generated text, as (from, to, condition) triples. */
function exits(source: string): string[] {
  return [...source.matchAll(/IF _s(\d+) AND \((.*)\) THEN\n {8}_s\d+ := FALSE;\n {8}_s(\d+) := TRUE;/g)].map((m) => `${m[1]}>${m[3]} ${m[2]}`);
}

const cases: Case[] = [
  { name: 'no nodes', document: doc([], []), lines: ['PROGRAM C', 'END_PROGRAM'] },
  {
    name: 'an invalid program name is the only diagnostic, whatever else is wrong',
    document: { ...doc([step('a', 'bad name'), trans('t', '')], []), programName: 'C-1' },
    lines: null,
    diagnostics: [err('Invalid program name: "C-1"')],
  },
  { name: 'no initial step', document: doc([step('a', 'A')], []), lines: null, diagnostics: [err('SFC must have exactly one initial step')] },
  {
    name: 'two initial steps',
    document: doc([init('a', 'A'), init('b', 'B'), init('c', 'C')], []),
    lines: null,
    diagnostics: [err('Found 3 initial steps — exactly one required')],
  },
  {
    name: 'the qualifiers N, S, R, P1 and P0; an empty variable gives nothing; P1 and P0 run their expression',
    document: doc(
      [
        init('s1', 'Idle', [
          { qualifier: 'N', variableName: 'Lamp' },
          { qualifier: 'S', variableName: 'Motor' },
          { qualifier: 'R', variableName: 'Alarm' },
          { qualifier: 'P1', variableName: 'Pulse' },
          { qualifier: 'P1', variableName: 'Count', expression: 'Count := Count + 1' },
          { qualifier: 'P0', variableName: 'Left' },
          { qualifier: 'P0', variableName: 'Lamp', expression: 'Lamp := FALSE' },
          { qualifier: 'N', variableName: '' },
          { qualifier: 'X', variableName: 'Odd' },
        ]),
      ],
      [],
      { declarations: [{ name: 'Count', type: 'INT', initialValue: '5' }] },
    ),
    lines: [
      'PROGRAM C',
      'VAR',
      ...flags(1),
      '    Lamp : BOOL;',
      '    Motor : BOOL;',
      '    Alarm : BOOL;',
      '    Pulse : BOOL;',
      '    Left : BOOL;',
      '    Odd : BOOL;',
      '    Count : INT := 5;',
      'END_VAR',
      '',
      ...prevs(1),
      '    Lamp := _s1;',
      '    IF _s1 AND NOT _s1_prev THEN Motor := TRUE; END_IF;',
      '    IF _s1 AND NOT _s1_prev THEN Alarm := FALSE; END_IF;',
      '    IF _s1 AND NOT _s1_prev THEN Pulse := TRUE; END_IF;',
      '    IF _s1 AND NOT _s1_prev THEN Count := Count + 1; END_IF;',
      '    IF NOT _s1 AND _s1_prev THEN Left := TRUE; END_IF;',
      '    IF NOT _s1 AND _s1_prev THEN Lamp := FALSE; END_IF;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a linear chart with a jump back; a transition keeps the blanks of its condition; a jump name is trimmed',
    document: doc(
      [init('s1', 'Green'), trans('t1', ' T1.Q '), step('s2', 'Yellow'), trans('t2', 'Go'), jump('j1', '  Green ')],
      links('s1>t1', 't1>s2', 's2>t2', 't2>j1'),
      { declarations: [{ name: 'T1', type: 'TON', step: 'Green', preset: 'T#5S' }, { name: 'Go', type: 'BOOL' }, { name: 'T9', type: 'TP' }] },
    ),
    lines: [
      'PROGRAM C',
      'VAR',
      ...flags(2),
      '    GreenOut : BOOL;',
      '    YellowOut : BOOL;',
      '    T1 : TON;',
      '    Go : BOOL;',
      '    T9 : TP;',
      'END_VAR',
      '',
      ...prevs(2),
      '    T1(IN := _s1, PT := T#5S);',
      ...transition(1, 2, ' T1.Q '),
      ...transition(2, 1, 'Go'),
      '    GreenOut := _s1;',
      '    YellowOut := _s2;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'checks of conditions, jumps, step and action variable names are all reported before stopping',
    document: doc(
      [
        init('s1', 'Start'),
        trans('t1', '   '),
        node('t2', 'transition'),
        jump('j1', ' '),
        jump('j2', 'Nowhere'),
        step('s2', 'two words', [{ qualifier: 'N', variableName: 'Lamp; Y := 1' }]),
      ],
      links('s1>t1'),
    ),
    lines: null,
    diagnostics: [
      err('Invalid step name: "two words"'),
      warn('Step "two words" is not reachable from the initial step'),
      err('Transition at node t1 has no condition'),
      err('Transition at node t2 has no condition'),
      err('Jump at node j1 has no target step name'),
      err('Jump target "Nowhere" does not exist'),
      err('Invalid variable name: "Lamp; Y := 1"'),
    ],
  },
];

describeCases('transpileSfcToSt', transpileSfcToSt, cases);

describeMalformed('transpileSfcToSt on a malformed document', transpileSfcToSt, [
  ['nodes not a list', { programName: 'C', nodes: 'x', edges: [] }, 'SFC parse error: nodes is not a list'],
  ['a node without data', { programName: 'C', nodes: [{ id: 'n' }], edges: [] }, 'SFC parse error: data of node n is not an object'],
  ['actions not a list', { programName: 'C', nodes: [node('n', 'step', { actions: 'N x' })], edges: [] }, 'SFC parse error: actions of node n is not a list'],
  ['declarations not a list', { programName: 'C', nodes: [], edges: [], declarations: {} }, 'SFC parse error: declarations is not a list'],
  ['no program name', { nodes: [], edges: [] }, 'Invalid SFC diagram: missing required fields'],
]);

describe('transpileSfcToSt', () => {

  it('numbers steps breadth first from the initial step; a step reached only by a jump comes last', () => {
    const result = transpileSfcToSt(
      doc(
        [step('late', 'Late'), step('b', 'B'), init('a', 'A'), trans('t1', 'x'), trans('t2', 'y'), step('c', 'C', []), trans('t3', 'z'), jump('j', 'Late')],
        links('a>t1', 'a>t2', 't1>b', 't2>c', 'c>t3', 't3>j'),
      ),
    );
    expect(result.diagnostics).toEqual([warn('Step "Late" is not reachable from the initial step'), warn('Step "C" has no actions')]);
    expect(exits(result.source)).toEqual(['1>2 x', '1>3 y', '3>4 z']);
    expect(result.source).toContain('    BOut := _s2;\n    LateOut := _s4;');
  });

  it('gives the first link priority, a step-to-step link TRUE, and nothing through AND branches or transition chains', () => {
    const result = transpileSfcToSt(
      doc(
        [init('a', 'A'), trans('t1', 'go1'), trans('t2', 'go2'), step('b', 'B'), step('c', 'C'), node('and', 'and_diverge'), trans('t3', 'never'), trans('t4', 'chained')],
        links('a>t1', 'a>t2', 't1>b', 't2>c', 'b>c', 'c>and', 'and>t3', 't3>a', 'c>t4', 't4>t3'),
      ),
    );
    expect(exits(result.source)).toEqual(['1>2 go1', '1>3 go2', '2>3 TRUE']);
  });

  it('follows OR divergences and convergences, nested ones too, into exits with each transition condition', () => {
    const result = transpileSfcToSt(
      doc(
        [
          init('s1', 'Run'),
          node('od1', 'or_diverge'),
          trans('ta', 'a'),
          node('od2', 'or_diverge'),
          trans('tb', 'b'),
          trans('tc', 'c'),
          node('oc1', 'or_converge'),
          node('oc2', 'or_converge'),
          step('s2', 'Alarm'),
          jump('j', 'Run'),
        ],
        links('s1>od1', 'od1>ta', 'od1>od2', 'od2>tb', 'od2>tc', 'ta>oc1', 'tb>oc1', 'oc1>oc2', 'oc2>s2', 'tc>j', 's2>j'),
      ),
    );
    expect(result.diagnostics).toEqual([]);
    expect(exits(result.source)).toEqual(['1>2 a', '1>2 b', '1>1 c', '2>1 TRUE']);
  });

  it('jumps reach the step with the highest number among steps of the same name', () => {
    const result = transpileSfcToSt(doc([init('a', 'A'), trans('t', 'x'), step('b', 'Dup'), step('c', 'Dup'), jump('j', 'Dup')], links('a>t', 't>b', 'b>c', 'c>j')));
    expect(exits(result.source)).toEqual(['1>2 x', '2>3 TRUE', '3>3 TRUE']);
  });

  it('reports a branch loop without a step or transition instead of following it forever', () => {
    const divergeLoop = transpileSfcToSt(
      doc([init('s1', 'A'), node('od1', 'or_diverge'), node('od2', 'or_diverge'), trans('t', 'x')], links('s1>od1', 'od1>od2', 'od2>od1', 'od2>t', 't>s1')),
    );
    expect(divergeLoop).toEqual({ source: '', diagnostics: [err('Branch at node od1 leads back to itself without passing a step or transition')] });
    const convergeLoop = transpileSfcToSt(
      doc([init('s1', 'A'), trans('t', 'x'), node('oc1', 'or_converge'), node('oc2', 'or_converge')], links('s1>t', 't>oc1', 'oc1>oc2', 'oc2>oc1')),
    );
    expect(convergeLoop.diagnostics).toEqual([err('Branch at node oc1 leads back to itself without passing a step or transition')]);
  });

  it('checks the declared variables', () => {
    const result = transpileSfcToSt(
      doc([init('s1', 'A')], [], {
        declarations: [
          { name: '1st', type: 'BOOL' },
          { name: 'Level', type: 'INT' },
          { name: 'Level', type: 'DINT' },
          { name: 'Speed', type: 'REAL; x := 1' },
          { name: 'Flag', type: 'BOOL', step: 'A' },
          { name: 'T1', type: 'TON', step: 'Nope' },
        ],
      }),
    );
    expect(result).toEqual({
      source: '',
      diagnostics: [
        err('Invalid variable name: "1st"'),
        err('Variable "Level" is declared more than once'),
        err('Invalid type "REAL; x := 1" for variable "Speed"'),
        err('Variable "Flag" follows step "A" but is not a TON, TOF or TP timer'),
        err('Timer "T1" follows step "Nope", which does not exist'),
      ],
    });
  });

});

describe('SFC palette and samples', () => {
  it('offers the palette entries and qualifiers in order', () => {
    expect(SFC_PALETTE.map((e) => `${e.type} ${e.symbol} ${e.category}`)).toEqual([
      'step [ ] step',
      'initial_step [[ ]] step',
      'transition --- transition',
      'or_diverge <> branch',
      'or_converge >< branch',
      'jump >> jump',
    ]);
    expect(SFC_QUALIFIERS).toEqual(['N', 'S', 'R', 'P1', 'P0']);
  });

  it('moves the traffic light through its timers and the conveyor to Idle on a stop or to Alarm on a jam', () => {
    const [traffic, motor, batch, conveyor] = SFC_SAMPLES.map((s) => transpileSfcToSt(s.program).source);
    expect(exits(traffic)).toEqual(['1>2 T1.Q', '2>3 T2.Q', '3>1 T3.Q']);
    expect(traffic).toContain('    T1(IN := _s1, PT := T#5S);\n    T2(IN := _s2, PT := T#2S);\n    T3(IN := _s3, PT := T#5S);');
    expect(exits(motor)).toEqual(['1>2 StartButton', '2>3 MotorReady', '3>4 StopButton', '4>1 MotorStopped']);
    expect(exits(batch)).toEqual(['1>2 Level >= 80', '2>3 Temp >= 60', '3>4 MixTimer.Q', '4>1 Level <= 5']);
    expect(exits(conveyor)).toEqual(['1>2 StartButton', '2>1 StopButton AND NOT JamSensor', '2>3 JamSensor', '3>4 ResetButton', '4>1 NOT ResetButton']);
  });
});
