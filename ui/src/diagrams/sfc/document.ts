// The sequential function chart document as stored in an ".sfc" file.

export type SfcElementType =
  | 'step'
  | 'initial_step'
  | 'transition'
  | 'or_diverge'
  | 'or_converge'
  | 'jump'
  | 'and_diverge'
  | 'and_converge';

export type SfcQualifier = 'N' | 'S' | 'R' | 'P1' | 'P0';

export const SFC_QUALIFIERS: readonly SfcQualifier[] = ['N', 'S', 'R', 'P1', 'P0'];

export interface SfcAction {
  qualifier: SfcQualifier;
  variableName: string;
  /** A statement without its closing semicolon, run by P1 and P0 in place of setting the variable. */
  expression?: string;
}

export interface SfcNodeData {
  elementType: SfcElementType;
  pinValues: Record<string, string>;
  stepName?: string;
  actions?: SfcAction[];
  condition?: string;
  targetStepName?: string;
  [key: string]: unknown;
}

export interface SfcNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: SfcNodeData;
  [key: string]: unknown;
}

export interface SfcEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  [key: string]: unknown;
}

/**
 * A variable the chart's conditions and actions use besides the step flags: declared under VAR with its
 * type and optional initial value. A TON, TOF or TP timer may follow a step: it is called every scan with
 * IN set while that step is active and PT the given preset, so a transition can wait on its Q output.
 */
export interface SfcDeclaration {
  name: string;
  type: string;
  initialValue?: string;
  step?: string;
  preset?: string;
}

export interface SfcDocument {
  version: string;
  programName: string;
  nodes: SfcNode[];
  edges: SfcEdge[];
  declarations?: SfcDeclaration[];
  viewport: { x: number; y: number; zoom: number };
}

export interface SfcPaletteEntry {
  type: SfcElementType;
  label: string;
  symbol: string;
  category: 'step' | 'transition' | 'branch' | 'jump';
}

export const SFC_PALETTE: readonly SfcPaletteEntry[] = [
  { type: 'step', label: 'Step', symbol: '[ ]', category: 'step' },
  { type: 'initial_step', label: 'Initial Step', symbol: '[[ ]]', category: 'step' },
  { type: 'transition', label: 'Transition', symbol: '---', category: 'transition' },
  { type: 'or_diverge', label: 'OR Diverge', symbol: '<>', category: 'branch' },
  { type: 'or_converge', label: 'OR Converge', symbol: '><', category: 'branch' },
  { type: 'jump', label: 'Jump', symbol: '>>', category: 'jump' },
];

/** An empty chart for a new file named `fileName` (".sfc" left out of the program name). */
export function newSfcDocument(fileName: string): SfcDocument {
  return {
    version: '1.0',
    programName: fileName.replace(/\.sfc$/, ''),
    nodes: [],
    edges: [],
    viewport: { x: 0, y: 0, zoom: 1 },
  };
}
