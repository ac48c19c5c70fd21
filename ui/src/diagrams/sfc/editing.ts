// What the chart editor makes: elements from the palette and the function keys, on the chart's grid.

import { SFC_PALETTE, type SfcElementType } from './document';

export const SFC_GRID: [number, number] = [120, 100];

export const SFC_SHORTCUTS: readonly { key: string; label: string; type: SfcElementType }[] = [
  { key: 'F5', label: 'Step', type: 'step' },
  { key: 'F6', label: 'Initial Step', type: 'initial_step' },
  { key: 'F7', label: 'Transition', type: 'transition' },
  { key: 'F8', label: 'OR Diverge', type: 'or_diverge' },
  { key: 'F9', label: 'OR Converge', type: 'or_converge' },
  { key: 'F10', label: 'Jump', type: 'jump' },
  { key: 'F11', label: 'AND Diverge (*)', type: 'and_diverge' },
  { key: 'F12', label: 'AND Converge (*)', type: 'and_converge' },
];

export const SFC_PALETTE_FILTERS: readonly { label: string; category: string | null }[] = [
  { label: 'All', category: null },
  { label: 'Steps', category: 'step' },
  { label: 'Trans.', category: 'transition' },
  { label: 'Branch', category: 'branch' },
  { label: 'Jumps', category: 'jump' },
];

export const SFC_CATEGORY_COLORS: Record<string, string> = {
  step: '#10b981',
  transition: '#f59e0b',
  branch: '#a855f7',
  jump: '#6c7086',
};

export const QUALIFIER_COLORS: Record<string, string> = {
  N: '#10b981',
  S: '#3b82f6',
  R: '#ef4444',
  P1: '#f59e0b',
  P0: '#a855f7',
};

export const SFC_VIEWS: readonly string[] = [
  'step',
  'initial_step',
  'transition',
  'or_diverge',
  'or_converge',
  'jump',
  'and_diverge',
  'and_converge',
];

export function snapToSfcGrid(p: { x: number; y: number }): { x: number; y: number } {
  return { x: Math.round(p.x / SFC_GRID[0]) * SFC_GRID[0], y: Math.round(p.y / SFC_GRID[1]) * SFC_GRID[1] };
}

interface NodeLike {
  data: Record<string, unknown>;
}

export function countSteps(nodes: readonly NodeLike[]): number {
  return nodes.filter((n) => n.data.elementType === 'step' || n.data.elementType === 'initial_step').length;
}

/** The view of a node read from a file: its own type when it is one of ours, else by its element type. */
export function sfcViewOf(node: { type: string; data: Record<string, unknown> }): string {
  if (SFC_VIEWS.includes(node.type)) return node.type;
  const t = node.data.elementType;
  return typeof t === 'string' && SFC_VIEWS.includes(t) ? t : 'unknown';
}

export function makeSfcNode(type: string, id: string, at: { x: number; y: number }, nodes: readonly NodeLike[]) {
  if (!SFC_VIEWS.includes(type)) return null;
  const data: Record<string, unknown> = { elementType: type, pinValues: {} };
  if (type === 'step' || type === 'initial_step') {
    data.stepName = `Step_${countSteps(nodes) + 1}`;
    data.actions = [];
  } else if (type === 'transition') data.condition = '';
  else if (type === 'jump') data.targetStepName = '';
  return { id, type, position: snapToSfcGrid(at), data };
}

/** The element type a palette drop carries, or null when the data is not ours. */
export function droppedSfcType(data: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return null;
  }
  const t = (parsed as { elementType?: unknown } | null)?.elementType;
  return typeof t === 'string' && SFC_PALETTE.some((p) => p.type === t) ? t : null;
}
