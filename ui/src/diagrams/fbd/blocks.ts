// The function block diagram's block catalogue; the ladder converter uses it for its blocks too.

export type FbdPinDirection = 'input' | 'output';

export interface FbdPin {
  name: string;
  dataType: string;
  direction: FbdPinDirection;
}

export interface FbdBlockDef {
  type: string;
  label: string;
  category: string;
  isFunctionBlock?: boolean;
  pins: FbdPin[];
  /** One statement; "{{PIN}}" stands for the expression of pin PIN and "{{INSTANCE}}" for the instance. */
  stTemplate: string;
}

const input = (name: string, dataType: string): FbdPin => ({ name, dataType, direction: 'input' });
const output = (name: string, dataType: string): FbdPin => ({ name, dataType, direction: 'output' });

function binary(type: string, category: string, operator: string, inType: string, outType: string): FbdBlockDef {
  return {
    type,
    label: type,
    category,
    pins: [input('IN1', inType), input('IN2', inType), output('OUT', outType)],
    stTemplate: `{{OUT}} := {{IN1}} ${operator} {{IN2}};`,
  };
}

function timer(type: string): FbdBlockDef {
  return {
    type,
    label: type,
    category: 'timer',
    isFunctionBlock: true,
    pins: [input('IN', 'BOOL'), input('PT', 'TIME'), output('Q', 'BOOL'), output('ET', 'TIME')],
    stTemplate: '{{INSTANCE}}(IN := {{IN}}, PT := {{PT}});',
  };
}

function edge(type: string): FbdBlockDef {
  return {
    type,
    label: type,
    category: 'edge',
    isFunctionBlock: true,
    pins: [input('CLK', 'BOOL'), output('Q', 'BOOL')],
    stTemplate: '{{INSTANCE}}(CLK := {{CLK}});',
  };
}

export const FBD_BLOCKS: readonly FbdBlockDef[] = [
  binary('AND', 'logic', 'AND', 'BOOL', 'BOOL'),
  binary('OR', 'logic', 'OR', 'BOOL', 'BOOL'),
  {
    type: 'NOT',
    label: 'NOT',
    category: 'logic',
    pins: [input('IN', 'BOOL'), output('OUT', 'BOOL')],
    stTemplate: '{{OUT}} := NOT {{IN}};',
  },
  binary('XOR', 'logic', 'XOR', 'BOOL', 'BOOL'),
  binary('ADD', 'arithmetic', '+', 'INT', 'INT'),
  binary('SUB', 'arithmetic', '-', 'INT', 'INT'),
  binary('MUL', 'arithmetic', '*', 'INT', 'INT'),
  binary('DIV', 'arithmetic', '/', 'INT', 'INT'),
  binary('MOD', 'arithmetic', 'MOD', 'INT', 'INT'),
  binary('GT', 'comparison', '>', 'INT', 'BOOL'),
  binary('LT', 'comparison', '<', 'INT', 'BOOL'),
  binary('GE', 'comparison', '>=', 'INT', 'BOOL'),
  binary('LE', 'comparison', '<=', 'INT', 'BOOL'),
  binary('EQ', 'comparison', '=', 'INT', 'BOOL'),
  binary('NE', 'comparison', '<>', 'INT', 'BOOL'),
  timer('TON'),
  timer('TOF'),
  timer('TP'),
  {
    type: 'CTU',
    label: 'CTU',
    category: 'counter',
    isFunctionBlock: true,
    pins: [input('CU', 'BOOL'), input('R', 'BOOL'), input('PV', 'INT'), output('Q', 'BOOL'), output('CV', 'INT')],
    stTemplate: '{{INSTANCE}}(CU := {{CU}}, R := {{R}}, PV := {{PV}});',
  },
  {
    type: 'CTD',
    label: 'CTD',
    category: 'counter',
    isFunctionBlock: true,
    pins: [input('CD', 'BOOL'), input('LD', 'BOOL'), input('PV', 'INT'), output('Q', 'BOOL'), output('CV', 'INT')],
    stTemplate: '{{INSTANCE}}(CD := {{CD}}, LD := {{LD}}, PV := {{PV}});',
  },
  {
    type: 'MOVE',
    label: 'MOVE',
    category: 'move',
    pins: [input('IN', 'INT'), output('OUT', 'INT')],
    stTemplate: '{{OUT}} := {{IN}};',
  },
  {
    type: 'SR',
    label: 'SR',
    category: 'bistable',
    isFunctionBlock: true,
    pins: [input('SET', 'BOOL'), input('RESET1', 'BOOL'), output('Q1', 'BOOL')],
    stTemplate: '{{INSTANCE}}(SET := {{SET}}, RESET1 := {{RESET1}});',
  },
  {
    type: 'RS',
    label: 'RS',
    category: 'bistable',
    isFunctionBlock: true,
    pins: [input('SET1', 'BOOL'), input('RESET', 'BOOL'), output('Q1', 'BOOL')],
    stTemplate: '{{INSTANCE}}(SET1 := {{SET1}}, RESET := {{RESET}});',
  },
  edge('R_TRIG'),
  edge('F_TRIG'),
  { type: 'INPUT_PIN', label: 'Input', category: 'input', pins: [output('OUT', 'BOOL')], stTemplate: '' },
  { type: 'OUTPUT_PIN', label: 'Output', category: 'output', pins: [input('IN', 'BOOL')], stTemplate: '' },
];

export function findFbdBlock(type: string): FbdBlockDef | undefined {
  return FBD_BLOCKS.find((b) => b.type === type);
}

export function inputPins(block: FbdBlockDef): FbdPin[] {
  return block.pins.filter((p) => p.direction === 'input');
}

export function outputPins(block: FbdBlockDef): FbdPin[] {
  return block.pins.filter((p) => p.direction === 'output');
}

/**
 * The bistables have no function block in the compiler, so their one output is kept in a BOOL variable
 * named after the instance and updated by one assignment: SR lets SET win, RS lets RESET win.
 */
export function isBistable(type: string): boolean {
  return type === 'SR' || type === 'RS';
}

export function bistableStatement(type: string, instance: string, inputs: Record<string, string | undefined>): string {
  const value = (pin: string) => inputs[pin] ?? 'FALSE';
  return type === 'SR'
    ? `${instance} := ${value('SET')} OR (${instance} AND NOT ${value('RESET1')});`
    : `${instance} := NOT ${value('RESET')} AND (${value('SET1')} OR ${instance});`;
}

/** Fills a statement template; pins without a value read as `missing`. */
export function fillTemplate(template: string, values: Record<string, string | undefined>, missing: string): string {
  return template.replace(/\{\{([A-Za-z0-9_]+)\}\}/g, (_, pin: string) => values[pin] ?? missing);
}
