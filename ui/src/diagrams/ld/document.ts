// The ladder diagram document as stored in an ".ld" file: rungs of parallel paths of elements.

export type LdContactType = 'contact_no' | 'contact_nc' | 'contact_re' | 'contact_fe';
export type LdCoilType = 'coil' | 'coil_set' | 'coil_reset' | 'coil_toggle';
export type LdElementType = LdContactType | LdCoilType | 'fb_block';

export interface LdElement {
  id: string;
  type: string;
  variable?: string;
  variableType?: string;
  registerType?: string;
  registerNumber?: number;
  blockType?: string;
  instanceName?: string;
  pinValues?: Record<string, string>;
}

export interface LdPath {
  id: string;
  elements: LdElement[];
}

export interface LdRung {
  id: string;
  label?: string;
  paths: LdPath[];
}

export interface LdDocument {
  version: string;
  programName: string;
  rungs: LdRung[];
}

export function isContact(type: string): boolean {
  return type === 'contact_no' || type === 'contact_nc' || type === 'contact_re' || type === 'contact_fe';
}

export function isCoil(type: string): boolean {
  return type === 'coil' || type === 'coil_set' || type === 'coil_reset' || type === 'coil_toggle';
}

export function isRungOutput(type: string): boolean {
  return isCoil(type) || type === 'fb_block';
}

export interface LdPaletteEntry {
  type: LdElementType;
  label: string;
  symbol: string;
  category: 'contact' | 'coil' | 'timer' | 'counter' | 'function';
  blockType?: string;
}

export const LD_PALETTE: readonly LdPaletteEntry[] = [
  { type: 'contact_no', label: 'NO Contact', symbol: '| |', category: 'contact' },
  { type: 'contact_nc', label: 'NC Contact', symbol: '|/|', category: 'contact' },
  { type: 'contact_re', label: 'Rising Edge', symbol: '|P|', category: 'contact' },
  { type: 'contact_fe', label: 'Falling Edge', symbol: '|N|', category: 'contact' },
  { type: 'coil', label: 'Coil', symbol: '( )', category: 'coil' },
  { type: 'coil_set', label: 'Set Coil', symbol: '(S)', category: 'coil' },
  { type: 'coil_reset', label: 'Reset Coil', symbol: '(R)', category: 'coil' },
  { type: 'coil_toggle', label: 'Toggle Coil', symbol: '(T)', category: 'coil' },
  { type: 'fb_block', label: 'TON', symbol: 'TON', category: 'timer', blockType: 'TON' },
  { type: 'fb_block', label: 'TOF', symbol: 'TOF', category: 'timer', blockType: 'TOF' },
  { type: 'fb_block', label: 'TP', symbol: 'TP', category: 'timer', blockType: 'TP' },
  { type: 'fb_block', label: 'CTU', symbol: 'CTU', category: 'counter', blockType: 'CTU' },
  { type: 'fb_block', label: 'CTD', symbol: 'CTD', category: 'counter', blockType: 'CTD' },
  { type: 'fb_block', label: 'MOVE', symbol: 'MOV', category: 'function', blockType: 'MOVE' },
  { type: 'fb_block', label: 'ADD', symbol: 'ADD', category: 'function', blockType: 'ADD' },
  { type: 'fb_block', label: 'GT', symbol: 'CMP', category: 'function', blockType: 'GT' },
];

export function findLdPaletteEntry(type: string, blockType?: string): LdPaletteEntry | undefined {
  return LD_PALETTE.find((e) => e.type === type && (e.blockType === undefined || e.blockType === blockType));
}

// One counter per page load, shared by elements, paths and rungs; a big integer, since ids read from a
// file may carry any number of digits.
let ldIdCounter = 0n;

export function nextLdId(prefix: 'e' | 'p' | 'r'): string {
  ldIdCounter += 1n;
  return `${prefix}_${ldIdCounter}`;
}

/** Raises the id counter past every generated-form id the document holds, so no new id repeats one. */
export function reserveLdIds(document: { rungs?: unknown }): void {
  const raise = (id: unknown) => {
    const m = typeof id === 'string' ? /^[epr]_(\d+)$/.exec(id) : null;
    if (m && BigInt(m[1]) > ldIdCounter) ldIdCounter = BigInt(m[1]);
  };
  if (!Array.isArray(document.rungs)) return;
  for (const rung of document.rungs as { id?: unknown; paths?: unknown }[]) {
    raise(rung?.id);
    if (!Array.isArray(rung?.paths)) continue;
    for (const path of rung.paths as { id?: unknown; elements?: unknown }[]) {
      raise(path?.id);
      if (!Array.isArray(path?.elements)) continue;
      for (const e of path.elements as { id?: unknown }[]) raise(e?.id);
    }
  }
}

export function makeLdElement(type: string, fields: Omit<Partial<LdElement>, 'id' | 'type'> = {}): LdElement {
  return { id: nextLdId('e'), type, ...fields };
}

export function makeLdPath(elements: LdElement[]): LdPath {
  return { id: nextLdId('p'), elements };
}

export function makeLdRung(paths: LdPath[], label?: string): LdRung {
  const rung: LdRung = { id: nextLdId('r'), paths };
  if (label !== undefined) rung.label = label;
  return rung;
}

/** An empty document for a new file named `fileName` (".ld" left out of the program name). */
export function newLdDocument(fileName: string): LdDocument {
  return { version: '2.0', programName: fileName.replace(/\.ld$/, ''), rungs: [] };
}
