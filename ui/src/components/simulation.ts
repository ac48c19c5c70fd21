// How the Simulation tab sorts the compiled variables into inputs, outputs and internal groups.

import type { WatchedVariable } from '../store/types';

export const SIM_GROUP_LABELS: Record<string, string> = {
  X: 'Inputs',
  Y: 'Outputs',
  M: 'Internal Relays',
  D: 'Data Registers',
  T: 'Timers',
  C: 'Counters',
};

const INTERNAL_FIRST = ['M', 'D', 'T', 'C'];

/** The run of ASCII letters at the start of a name (may be empty). */
export function letterPrefix(name: string): string {
  return /^[A-Za-z]*/.exec(name)![0];
}

export interface SimGroup {
  prefix: string;
  title: string;
  names: string[];
}

/** Groups names by letter prefix in order of first occurrence; names without one form "Other". */
export function groupByPrefix(names: readonly string[]): SimGroup[] {
  const groups = new Map<string, SimGroup>();
  for (const name of names) {
    const prefix = letterPrefix(name);
    let g = groups.get(prefix);
    if (!g) {
      const title = prefix === '' ? 'Other' : Object.hasOwn(SIM_GROUP_LABELS, prefix) ? SIM_GROUP_LABELS[prefix] : prefix;
      g = { prefix, title, names: [] };
      groups.set(prefix, g);
    }
    g.names.push(name);
  }
  return [...groups.values()];
}

export interface SimColumns {
  inputs: SimGroup[];
  outputs: SimGroup[];
  internals: SimGroup[];
}

export function simulationColumns(names: readonly string[]): SimColumns {
  const inputs: string[] = [];
  const outputs: string[] = [];
  const internals: string[] = [];
  for (const name of names) {
    const prefix = letterPrefix(name);
    if (prefix.startsWith('X')) inputs.push(name);
    else if (prefix.startsWith('Y')) outputs.push(name);
    else internals.push(name);
  }
  const internalGroups = groupByPrefix(internals);
  const first = INTERNAL_FIRST.flatMap((p) => internalGroups.filter((g) => g.prefix === p));
  return {
    inputs: groupByPrefix(inputs),
    outputs: groupByPrefix(outputs),
    internals: [...first, ...internalGroups.filter((g) => !INTERNAL_FIRST.includes(g.prefix))],
  };
}

/** On, in the local runtime's tagged form ({"Bool": true}) as in a remote runtime's plain value. */
export function isOn(w: WatchedVariable | undefined): boolean {
  if (!w) return false;
  return w.value === true || w.value === 1 || w.display_value === 'TRUE' || w.display_value === '1';
}
