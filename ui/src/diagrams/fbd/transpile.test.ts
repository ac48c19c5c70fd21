import { describe, expect, it } from 'vitest';
import { type TranspileCase as Case, describeCases, describeMalformed, err, warn } from '../../test/transpile-cases';
import { FBD_BLOCKS, findFbdBlock } from './blocks';
import { topoSortBlocks, transpileFbdToSt } from './transpile';

// Compact document builders: the converter reads only ids, block types, names, constants and wires.
type NodeSpec = Record<string, unknown>;
const inPin = (id: string, variableName?: string, variableType?: string): NodeSpec => ({
  id,
  type: 'input_pin',
  data: { blockType: 'INPUT_PIN', label: 'Input', pinValues: {}, variableName, variableType },
});
const outPin = (id: string, variableName?: string, variableType?: string): NodeSpec => ({
  id,
  type: 'output_pin',
  data: { blockType: 'OUTPUT_PIN', label: 'Output', pinValues: {}, variableName, variableType },
});
const block = (id: string, blockType: string, extra: Record<string, unknown> = {}): NodeSpec => ({
  id,
  type: 'block',
  data: { blockType, label: findFbdBlock(blockType)?.label ?? blockType, pinValues: {}, ...extra },
});
let edgeCount = 0;
const wire = (source: string, sourcePin: string, target: string, targetPin: string) => ({
  id: `w${++edgeCount}`,
  source,
  target,
  sourceHandle: sourcePin,
  targetHandle: targetPin,
});
const doc = (nodes: NodeSpec[], edges: unknown[] = [], programName = 'P') => ({
  version: '1.0',
  programName,
  declarations: [],
  nodes,
  edges,
  viewport: { x: 0, y: 0, zoom: 1 },
});

const cases: Case[] = [
  {
    name: 'no nodes gives an empty program even with an invalid name',
    document: doc([], [], '1 bad'),
    lines: ['PROGRAM 1 bad', 'END_PROGRAM'],
  },
  {
    name: 'timer: call with wired IN and constant PT, Q assigned after the call',
    document: doc(
      [inPin('a', 'X0'), block('b', 'TON', { instanceName: 'delay_timer', pinValues: { PT: 'T#500MS' } }), outPin('c', 'Y0')],
      [wire('a', 'OUT', 'b', 'IN'), wire('b', 'Q', 'c', 'IN')],
      'TimerDelay',
    ),
    lines: [
      'PROGRAM TimerDelay',
      'VAR_INPUT',
      '    X0 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      'VAR',
      '    delay_timer : TON;',
      'END_VAR',
      '',
      '    delay_timer(IN := X0, PT := T#500MS);',
      '    Y0 := delay_timer.Q;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a wire loop is a cycle; an invalid program name is reported first',
    document: doc([block('a', 'AND'), block('b', 'OR')], [wire('a', 'OUT', 'b', 'IN1'), wire('b', 'OUT', 'a', 'IN1')], 'my prog'),
    lines: null,
    diagnostics: [err('Invalid program name: "my prog"'), err('Diagram contains a cycle — FBD execution order must be acyclic')],
  },
  {
    name: 'a wire from a node to itself is a cycle',
    document: doc([block('a', 'AND')], [wire('a', 'OUT', 'a', 'IN2')]),
    lines: null,
    diagnostics: [err('Diagram contains a cycle — FBD execution order must be acyclic')],
  },
  {
    name: 'invalid variable and instance names stop the conversion after all name checks, without warnings',
    document: doc([inPin('a', '1x'), block('b', 'TON', { instanceName: 'my timer' })], [], 'ok_name'),
    lines: null,
    diagnostics: [
      err('Invalid variable name: "1x" — must match [A-Za-z_][A-Za-z0-9_]*'),
      err('Invalid instance name: "my timer" — must match [A-Za-z_][A-Za-z0-9_]*'),
    ],
  },
  {
    name: 'a pin type that is not a type name is refused rather than written into the declarations',
    document: doc(
      [inPin('a', 'X0', 'BOOL; END_VAR VAR Evil : INT; END_VAR VAR_INPUT Q : BOOL'), outPin('b', 'D0', 'INT'), outPin('c', 'Y0', 'BOOL := TRUE')],
      [wire('a', 'OUT', 'b', 'IN')],
    ),
    lines: null,
    diagnostics: [
      err('Invalid type "BOOL; END_VAR VAR Evil : INT; END_VAR VAR_INPUT Q : BOOL" for variable "X0"'),
      err('Invalid type "BOOL := TRUE" for variable "Y0"'),
    ],
  },
  {
    name: 'a wired input ignores its constant, an empty constant counts as none, unwired reads __unconnected',
    document: doc([inPin('a', 'X0'), block('b', 'AND', { pinValues: { IN1: 'TRUE', IN2: '' } })], [wire('a', 'OUT', 'b', 'IN1')]),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      'END_VAR',
      'VAR',
      '    __t1 : BOOL;',
      'END_VAR',
      '',
      '    __t1 := X0 AND __unconnected;',
      'END_PROGRAM',
    ],
    diagnostics: [warn('Block "AND" pin "IN2" is not connected')],
  },
  {
    name: 'an unwired function block input is left out of the call and warned about',
    document: doc([block('b', 'TON', { instanceName: 't', pinValues: { PT: 'T#1S' } }), block('c', 'CTU', { instanceName: 'c1' })]),
    lines: ['PROGRAM P', 'VAR', '    t : TON;', '    c1 : CTU;', 'END_VAR', '', '    t(PT := T#1S);', '    c1();', 'END_PROGRAM'],
    diagnostics: [
      warn('Block "TON" pin "IN" is not connected'),
      warn('Block "CTU" pin "CU" is not connected'),
      warn('Block "CTU" pin "R" is not connected'),
      warn('Block "CTU" pin "PV" is not connected'),
    ],
  },
  {
    name: 'a plain block feeding an output pin and another block writes the pin, the other block reads it',
    document: doc(
      [inPin('a', 'X0'), inPin('b', 'X1'), block('and', 'AND'), outPin('y0', 'Y0'), block('not', 'NOT'), outPin('y1', 'Y1')],
      [wire('a', 'OUT', 'and', 'IN1'), wire('b', 'OUT', 'and', 'IN2'), wire('and', 'OUT', 'not', 'IN'), wire('and', 'OUT', 'y0', 'IN'), wire('not', 'OUT', 'y1', 'IN')],
    ),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      '    Y1 : BOOL;',
      'END_VAR',
      '',
      '    Y0 := X0 AND X1;',
      '    Y1 := NOT Y0;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a function block output feeding an output pin and a block is read as instance.PIN',
    document: doc(
      [inPin('a', 'X0'), block('t', 'TON', { instanceName: 't1', pinValues: { PT: 'T#1S' } }), block('n', 'NOT'), outPin('y0', 'Y0'), outPin('y1', 'Y1')],
      [wire('a', 'OUT', 't', 'IN'), wire('t', 'Q', 'n', 'IN'), wire('t', 'Q', 'y0', 'IN'), wire('n', 'OUT', 'y1', 'IN')],
    ),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      '    Y1 : BOOL;',
      'END_VAR',
      'VAR',
      '    t1 : TON;',
      'END_VAR',
      '',
      '    t1(IN := X0, PT := T#1S);',
      '    Y0 := t1.Q;',
      '    Y1 := NOT t1.Q;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'temporaries are numbered in statement order, typed by pin and declared after the instances',
    document: doc(
      [
        inPin('d0', 'D0', 'INT'),
        block('gt', 'GT', { pinValues: { IN2: '100' } }),
        block('mul', 'MUL', { pinValues: { IN2: '2' } }),
        block('add', 'ADD', { pinValues: { IN2: '1' } }),
        block('r', 'R_TRIG', { instanceName: 'edge' }),
        outPin('y', 'Y0'),
      ],
      [wire('d0', 'OUT', 'add', 'IN1'), wire('add', 'OUT', 'mul', 'IN1'), wire('mul', 'OUT', 'gt', 'IN1'), wire('gt', 'OUT', 'r', 'CLK'), wire('r', 'Q', 'y', 'IN')],
    ),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    D0 : INT;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      'VAR',
      '    edge : R_TRIG;',
      '    __t1 : INT;',
      '    __t2 : INT;',
      '    __t3 : BOOL;',
      'END_VAR',
      '',
      '    __t1 := D0 + 1;',
      '    __t2 := __t1 * 2;',
      '    __t3 := __t2 > 100;',
      '    edge(CLK := __t3);',
      '    Y0 := edge.Q;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a variable on two pins, or both read and written, is declared once (input section first)',
    document: doc(
      [inPin('i1', 'X0'), inPin('i2', 'X0'), block('and', 'AND'), outPin('m', 'M0'), inPin('i3', 'M0'), block('not', 'NOT'), outPin('y', 'Y0'), outPin('y2', 'Y0')],
      [
        wire('i1', 'OUT', 'and', 'IN1'),
        wire('i2', 'OUT', 'and', 'IN2'),
        wire('and', 'OUT', 'm', 'IN'),
        wire('i3', 'OUT', 'not', 'IN'),
        wire('not', 'OUT', 'y', 'IN'),
      ],
    ),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    M0 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      'END_VAR',
      '',
      '    M0 := X0 AND X0;',
      '    Y0 := NOT M0;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'a wire from an input pin straight to an output pin assigns it; a second output pin gets a copy',
    document: doc(
      [inPin('a', 'X0'), inPin('b', 'X1'), block('or', 'OR'), outPin('y0', 'Y0'), outPin('y1', 'Y1'), outPin('y2', 'Y2')],
      [wire('a', 'OUT', 'y0', 'IN'), wire('a', 'OUT', 'or', 'IN1'), wire('b', 'OUT', 'or', 'IN2'), wire('or', 'OUT', 'y1', 'IN'), wire('or', 'OUT', 'y2', 'IN')],
    ),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      '    Y1 : BOOL;',
      '    Y2 : BOOL;',
      'END_VAR',
      '',
      '    Y0 := X0;',
      '    Y1 := X0 OR X1;',
      '    Y2 := Y1;',
      'END_PROGRAM',
    ],
  },
  {
    name: 'SR and RS keep their output in a BOOL named after the instance',
    document: doc(
      [inPin('s', 'X0'), inPin('r', 'X1'), block('sr', 'SR', { instanceName: 'latch' }), block('rs', 'RS', { instanceName: 'lock' }), outPin('y', 'Y0'), outPin('z', 'Y1')],
      [wire('s', 'OUT', 'sr', 'SET'), wire('r', 'OUT', 'sr', 'RESET1'), wire('s', 'OUT', 'rs', 'SET1'), wire('sr', 'Q1', 'y', 'IN'), wire('rs', 'Q1', 'z', 'IN')],
    ),
    lines: [
      'PROGRAM P',
      'VAR_INPUT',
      '    X0 : BOOL;',
      '    X1 : BOOL;',
      'END_VAR',
      'VAR_OUTPUT',
      '    Y0 : BOOL;',
      '    Y1 : BOOL;',
      'END_VAR',
      'VAR',
      '    latch : BOOL;',
      '    lock : BOOL;',
      'END_VAR',
      '',
      '    lock := NOT FALSE AND (X0 OR lock);',
      '    Y1 := lock;',
      '    latch := X0 OR (latch AND NOT X1);',
      '    Y0 := latch;',
      'END_PROGRAM',
    ],
    diagnostics: [warn('Block "RS" pin "RESET" is not connected')],
  },
  {
    name: 'a function block without instance name is declared and called under a name made from its id',
    document: doc([inPin('a', 'X0'), block('node-2', 'F_TRIG')], [wire('a', 'OUT', 'node-2', 'CLK')]),
    lines: ['PROGRAM P', 'VAR_INPUT', '    X0 : BOOL;', 'END_VAR', 'VAR', '    __fb_node_2 : F_TRIG;', 'END_VAR', '', '    __fb_node_2(CLK := X0);', 'END_PROGRAM'],
  },
  {
    name: 'wired pins without names and wires from missing nodes are refused',
    document: doc([inPin('node-1'), block('b', 'NOT'), outPin('node-3')], [wire('node-1', 'OUT', 'b', 'IN'), wire('b', 'OUT', 'node-3', 'IN'), { id: 'w', source: 'ghost', target: 'b' }]),
    lines: null,
    diagnostics: [
      err('Input pin node-1 has no variable name'),
      err('Output pin node-3 has no variable name'),
      err('Wire w comes from node "ghost", which does not exist'),
    ],
  },
  {
    name: 'a wire leaving a block at a pin the block does not have is refused',
    document: doc(
      [inPin('a', 'X0'), block('t', 'TON', { instanceName: 't1', pinValues: { PT: 'T#1S' } }), block('n', 'NOT'), block('and', 'AND'), outPin('y', 'Y0'), outPin('z', 'Y1')],
      [
        wire('a', 'OUT', 't', 'IN'),
        { id: 'inject', source: 't', target: 'n', sourceHandle: 'Q; Y1 := TRUE; t1.Q', targetHandle: 'IN' },
        { id: 'bare', source: 't', target: 'y', targetHandle: 'IN' },
        wire('a', 'OUT', 'and', 'IN1'),
        { id: 'q', source: 'and', target: 'z', sourceHandle: 'Q', targetHandle: 'IN' },
      ],
    ),
    lines: null,
    diagnostics: [
      err('Wire inject leaves node "t" at pin "Q; Y1 := TRUE; t1.Q", which its block does not have'),
      err('Wire bare leaves node "t" at pin "OUT", which its block does not have'),
      err('Wire q leaves node "and" at pin "Q", which its block does not have'),
    ],
  },
  {
    name: 'the copies of the handles in data are read before the handles',
    document: doc([inPin('a', 'X0'), block('b', 'NOT'), outPin('c', 'Y0')], [
      { id: 'w1', source: 'a', target: 'b', sourceHandle: 'wrong', targetHandle: 'wrong', data: { sourcePin: 'OUT', targetPin: 'IN' } },
      { id: 'w2', source: 'b', target: 'c', data: { targetPin: 'IN' } },
    ]),
    lines: ['PROGRAM P', 'VAR_INPUT', '    X0 : BOOL;', 'END_VAR', 'VAR_OUTPUT', '    Y0 : BOOL;', 'END_VAR', '', '    Y0 := NOT X0;', 'END_PROGRAM'],
  },
  {
    name: 'nodes of unknown block types produce nothing',
    document: doc([block('x', 'FANCY'), inPin('a', 'X0')]),
    lines: ['PROGRAM P', 'VAR_INPUT', '    X0 : BOOL;', 'END_VAR', 'END_PROGRAM'],
  },
];

describeCases('transpileFbdToSt', transpileFbdToSt, cases);

describeMalformed('transpileFbdToSt on a malformed document', transpileFbdToSt, [
  ['no object', null, 'Invalid FBD diagram: missing required fields'],
  ['no program name', { nodes: [], edges: [] }, 'Invalid FBD diagram: missing required fields'],
  ['nodes not a list', { programName: 'P', nodes: {}, edges: [] }, 'FBD parse error: nodes is not a list'],
  ['edges missing', { programName: 'P', nodes: [] }, 'FBD parse error: edges is not a list'],
  ['block without pinValues', { programName: 'P', nodes: [{ id: 'n1', data: { blockType: 'AND' } }], edges: [] }, 'FBD parse error: node n1 has no pinValues'],
  ['node without data', { programName: 'P', nodes: [{ id: 'n1' }], edges: [] }, 'FBD parse error: data of node n1 is not an object'],
  ['edge without target', { programName: 'P', nodes: [], edges: [{ id: 'e', source: 'a' }] }, 'FBD parse error: edge e has no source or target'],
]);

describe('topoSortBlocks', () => {
  const ids = (...list: string[]) => list.map((id) => ({ id }));

  it('runs nodes without incoming wires first in node order, the rest first in first out', () => {
    expect(topoSortBlocks(ids('A', 'B', 'C'), [{ source: 'B', target: 'A' }])).toEqual({ order: ['B', 'C', 'A'], cycle: false });
    expect(
      topoSortBlocks(ids('D', 'A', 'B', 'C'), [
        { source: 'A', target: 'D' },
        { source: 'B', target: 'C' },
        { source: 'C', target: 'D' },
        { source: 'A', target: 'ghost' },
      ]),
    ).toEqual({ order: ['A', 'B', 'C', 'D'], cycle: false });
  });

  it('flags cycles and duplicate ids', () => {
    expect(topoSortBlocks(ids('A', 'B', 'C'), [{ source: 'A', target: 'B' }, { source: 'B', target: 'A' }])).toEqual({ order: ['C'], cycle: true });
    expect(topoSortBlocks(ids('A', 'A'), []).cycle).toBe(true);
  });
});

describe('FBD_BLOCKS', () => {
  it('holds the 27 blocks in catalogue order and finds them by type', () => {
    expect(FBD_BLOCKS.map((b) => b.type).join(' ')).toBe(
      'AND OR NOT XOR ADD SUB MUL DIV MOD GT LT GE LE EQ NE TON TOF TP CTU CTD MOVE SR RS R_TRIG F_TRIG INPUT_PIN OUTPUT_PIN',
    );
    expect(findFbdBlock('CTD')?.pins.map((p) => `${p.name}:${p.dataType}:${p.direction}`)).toEqual([
      'CD:BOOL:input',
      'LD:BOOL:input',
      'PV:INT:input',
      'Q:BOOL:output',
      'CV:INT:output',
    ]);
    expect(findFbdBlock('nope')).toBeUndefined();
  });
});
