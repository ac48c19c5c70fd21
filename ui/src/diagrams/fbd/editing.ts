// What the block diagram editor makes: nodes from the palette and the function keys, pin registers and
// instance names.

import { MEMORY_AREAS } from '../common';
import { findFbdBlock } from './blocks';

export const FBD_SHORTCUTS: readonly { key: string; label: string; blockType: string }[] = [
  { key: 'F5', label: 'LD (Input)', blockType: 'INPUT_PIN' },
  { key: 'F6', label: 'AND', blockType: 'AND' },
  { key: 'F7', label: 'OR', blockType: 'OR' },
  { key: 'F8', label: 'OUT (Output)', blockType: 'OUTPUT_PIN' },
  { key: 'F9', label: 'NOT', blockType: 'NOT' },
  { key: 'F10', label: 'TON', blockType: 'TON' },
  { key: 'F11', label: 'MOVE', blockType: 'MOVE' },
  { key: 'F12', label: 'XOR', blockType: 'XOR' },
];

export const FBD_PALETTE_GROUPS: readonly { label: string; categories: string[]; color: string }[] = [
  { label: 'I/O', categories: ['input', 'output'], color: '#10b981' },
  { label: 'Logic', categories: ['logic'], color: '#7c3aed' },
  { label: 'Arithmetic', categories: ['arithmetic'], color: '#3b82f6' },
  { label: 'Compare', categories: ['comparison'], color: '#f59e0b' },
  { label: 'Timers', categories: ['timer'], color: '#f59e0b' },
  { label: 'Counters', categories: ['counter'], color: '#8b5cf6' },
  { label: 'Move', categories: ['move'], color: '#6c7086' },
  { label: 'Bistable', categories: ['bistable'], color: '#ef4444' },
  { label: 'Edge', categories: ['edge'], color: '#06b6d4' },
];

export const FBD_VIEWS = ['block', 'input_pin', 'output_pin', 'timer', 'counter'] as const;

export function viewKindFor(category: string): string {
  if (category === 'input') return 'input_pin';
  if (category === 'output') return 'output_pin';
  if (category === 'timer' || category === 'counter') return category;
  return 'block';
}

/** The view of a node read from a file: its own type when it is one of ours, else by its block. */
export function fbdViewOf(node: { type: string; data: Record<string, unknown> }): string {
  if ((FBD_VIEWS as readonly string[]).includes(node.type)) return node.type;
  const def = typeof node.data.blockType === 'string' ? findFbdBlock(node.data.blockType) : undefined;
  return def ? viewKindFor(def.category) : 'block';
}

export interface PinRegister {
  registerType: string;
  registerNumber: number;
  variableName: string;
  variableType: string;
}

interface NodeLike {
  id: string;
  data: Record<string, unknown>;
}

/** The next free register of the area an input (X) or output (Y) pin starts in. */
export function nextPinRegister(category: string, nodes: readonly NodeLike[]): PinRegister | null {
  if (category !== 'input' && category !== 'output') return null;
  const area = category === 'input' ? 'X' : 'Y';
  let max = -1;
  for (const n of nodes) {
    const num = n.data.registerNumber;
    if (n.data.registerType === area && typeof num === 'number' && Number.isFinite(num)) max = Math.max(max, num);
  }
  const registerNumber = max + 1;
  return { registerType: area, registerNumber, variableName: `${area}${registerNumber}`, variableType: 'BOOL' };
}

// Pins made by function keys count on from 100 for the whole page, whatever their area.
let keyboardPinCounter = 100;

export function nextKeyboardPin(category: string): PinRegister | null {
  if (category !== 'input' && category !== 'output') return null;
  keyboardPinCounter += 1;
  const area = category === 'input' ? 'X' : 'Y';
  return { registerType: area, registerNumber: keyboardPinCounter, variableName: `${area}${keyboardPinCounter}`, variableType: 'BOOL' };
}

let lastStamp = 0;

/** "ton_" and a time stamp, made unique among the diagram's names and the names made before. */
export function newInstanceName(blockType: string, nodes: readonly NodeLike[]): string {
  const used = new Set(nodes.map((n) => n.data.instanceName));
  let stamp = Math.max(Date.now(), lastStamp + 1);
  while (used.has(`${blockType.toLowerCase()}_${stamp}`)) stamp += 1;
  lastStamp = stamp;
  return `${blockType.toLowerCase()}_${stamp}`;
}

export interface MadeNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: Record<string, unknown>;
}

export function makeFbdNode(
  blockType: string,
  id: string,
  position: { x: number; y: number },
  nodes: readonly NodeLike[],
  pin: (category: string) => PinRegister | null,
): MadeNode | null {
  const def = findFbdBlock(blockType);
  if (!def) return null;
  const data: Record<string, unknown> = { blockType: def.type, label: def.label };
  if (def.isFunctionBlock) data.instanceName = newInstanceName(def.type, nodes);
  data.pinValues = {};
  const register = pin(def.category);
  if (register) Object.assign(data, register);
  return { id, type: viewKindFor(def.category), position, data };
}

export function areaType(area: string): string {
  return MEMORY_AREAS.find((a) => a.id === area)?.iecType ?? 'BOOL';
}
