// Pieces shared by the three diagram converters (function block, ladder and sequential function chart).

export type TranspileSeverity = 'error' | 'warning';

export interface TranspileDiagnostic {
  message: string;
  severity: TranspileSeverity;
}

/** Structured Text of one diagram plus what the conversion found; `source` is empty when it was refused. */
export interface TranspileResult {
  source: string;
  diagnostics: TranspileDiagnostic[];
}

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** A name the Structured Text compiler accepts as a plain identifier (ASCII only). */
export function isValidIdentifier(name: string): boolean {
  return IDENTIFIER.test(name);
}

const TYPE_NAME = /^[A-Za-z_][A-Za-z0-9_]*(\[[0-9]+\])?$/;

/** A type name written into a declaration as it stands: an identifier, optionally with a length in brackets. */
export function isValidTypeName(name: string): boolean {
  return TYPE_NAME.test(name);
}

export function invalidType(type: string, variable: string): TranspileDiagnostic {
  return error(`Invalid type "${type}" for variable "${variable}"`);
}

/** Turns an arbitrary id (such as "node-3") into identifier characters, for generated fallback names. */
export function identifierPart(id: string): string {
  return id.replace(/[^A-Za-z0-9_]/g, '_');
}

export interface MemoryArea {
  id: string;
  label: string;
  description: string;
  iecType: 'BOOL' | 'INT';
}

/** The PLC memory areas offered for diagram pins and in the simulation panel, in display order. */
export const MEMORY_AREAS: readonly MemoryArea[] = [
  { id: 'X', label: 'X', description: 'Input', iecType: 'BOOL' },
  { id: 'Y', label: 'Y', description: 'Output', iecType: 'BOOL' },
  { id: 'M', label: 'M', description: 'Internal Relay', iecType: 'BOOL' },
  { id: 'D', label: 'D', description: 'Data Register', iecType: 'INT' },
  { id: 'T', label: 'T', description: 'Timer Value', iecType: 'INT' },
  { id: 'C', label: 'C', description: 'Counter Value', iecType: 'INT' },
  { id: 'SM', label: 'SM', description: 'Special Relay', iecType: 'BOOL' },
  { id: 'SD', label: 'SD', description: 'Special Register', iecType: 'INT' },
];

/** Raised while reading a document whose structure is broken; turned into one error diagnostic. */
export class MalformedDocument extends Error {}

export function error(message: string): TranspileDiagnostic {
  return { message, severity: 'error' };
}

export function warning(message: string): TranspileDiagnostic {
  return { message, severity: 'warning' };
}

export function hasErrors(diagnostics: readonly TranspileDiagnostic[]): boolean {
  return diagnostics.some((d) => d.severity === 'error');
}

export function refused(diagnostics: TranspileDiagnostic[]): TranspileResult {
  return { source: '', diagnostics };
}

export function emptyProgram(programName: string): TranspileResult {
  return { source: `PROGRAM ${programName}\nEND_PROGRAM`, diagnostics: [] };
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function requireList(value: unknown, what: string): unknown[] {
  if (!Array.isArray(value)) throw new MalformedDocument(`${what} is not a list`);
  return value;
}

export function requireObject(value: unknown, what: string): Record<string, unknown> {
  if (!isObject(value)) throw new MalformedDocument(`${what} is not an object`);
  return value;
}

/** An optional text field: absent or null reads as undefined, any other non-text value is malformed. */
export function optionalText(value: unknown, what: string): string | undefined {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new MalformedDocument(`${what} is not a text`);
  return value;
}

/** A block's constants by pin name; numbers are taken as their text. Absent or null reads as undefined. */
export function readPinValues(value: unknown, owner: string): Record<string, string> | undefined {
  if (value === undefined || value === null) return undefined;
  const values: Record<string, string> = {};
  for (const [pin, text] of Object.entries(requireObject(value, `pinValues of ${owner}`))) {
    if (typeof text === 'string') values[pin] = text;
    else if (typeof text === 'number') values[pin] = String(text);
    else if (text !== null && text !== undefined) throw new MalformedDocument(`pin value ${pin} of ${owner} is not a text`);
  }
  return values;
}

/**
 * Runs one converter so that nothing escapes it: a document without a text `programName` and any broken
 * structure found while converting end as one error diagnostic, in the words the build flow uses.
 */
export function guardedTranspile<T>(
  label: string,
  document: unknown,
  convert: (document: T & { programName: string }) => TranspileResult,
): TranspileResult {
  if (!isObject(document) || typeof document.programName !== 'string') {
    return refused([error(`Invalid ${label} diagram: missing required fields`)]);
  }
  try {
    return convert(document as T & { programName: string });
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    return refused([error(`${label} parse error: ${text}`)]);
  }
}

export function programText(programName: string, sections: string[][], statements: string[]): string {
  const lines = [`PROGRAM ${programName}`];
  for (const section of sections) lines.push(...section);
  if (statements.length > 0) lines.push('', ...statements);
  lines.push('END_PROGRAM');
  return lines.join('\n');
}

/** One declaration block ("VAR", "VAR_INPUT", ...) or nothing when it would be empty. */
export function varBlock(keyword: string, lines: string[]): string[] {
  return lines.length === 0 ? [] : [keyword, ...lines, 'END_VAR'];
}
