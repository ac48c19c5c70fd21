// What a typed force text becomes for a variable of a given kind.

/** Reads a force text the way the user means it: booleans, numbers, else the text itself. */
export function parseForceValue(text: string): boolean | number | string {
  const trimmed = text.trim();
  const upper = trimmed.toUpperCase();
  if (upper === 'TRUE' || upper === '1') return true;
  if (upper === 'FALSE' || upper === '0') return false;
  const n = Number(trimmed);
  if (!Number.isNaN(n)) return n;
  return trimmed;
}

// Whole-number kinds and their ranges, local and remote names alike.
const INTEGER_RANGES: Record<string, [bigint, bigint]> = {
  SINT: [-128n, 127n],
  USINT: [0n, 255n],
  BYTE: [0n, 255n],
  INT: [-32768n, 32767n],
  UINT: [0n, 65535n],
  WORD: [0n, 65535n],
  DINT: [-2147483648n, 2147483647n],
  UDINT: [0n, 4294967295n],
  DWORD: [0n, 4294967295n],
  LINT: [-9223372036854775808n, 9223372036854775807n],
  ULINT: [0n, 18446744073709551615n],
  LWORD: [0n, 18446744073709551615n],
};

const REAL_KINDS = new Set(['REAL', 'LREAL']);
const STRING_KINDS = new Set(['STRING', 'WSTRING']);

export type ForceConversion = { ok: true; value: boolean | number | string } | { ok: false };

/** The whole number a text stands for (decimal, or 0x/0o/0b), or null; no fraction, no exponent overflow. */
function wholeNumber(trimmed: string): bigint | null {
  if (/^[+-]?\d+$/.test(trimmed)) return BigInt(trimmed);
  const prefixed = /^([+-]?)(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+)$/.exec(trimmed);
  if (prefixed) {
    const magnitude = BigInt(prefixed[2]);
    return prefixed[1] === '-' ? -magnitude : magnitude;
  }
  // "7.0" and "1e3" are whole numbers written another way.
  const n = Number(trimmed);
  if (trimmed !== '' && Number.isFinite(n) && Number.isInteger(n) && Math.abs(n) <= Number.MAX_SAFE_INTEGER) return BigInt(n);
  return null;
}

/**
 * Converts a force text by the variable's kind. Whole-number kinds take whole numbers in range,
 * REAL a finite number, STRING the text as typed, BOOL only what reads as a boolean; any other kind
 * (TIME, an enumeration, an unknown row) goes by `parseForceValue`.
 */
export function convertForceValue(text: string, typeName: string | undefined): ForceConversion {
  const kind = (typeName ?? '').trim().toUpperCase();
  const trimmed = text.trim();
  const range = INTEGER_RANGES[kind];
  if (range) {
    const v = wholeNumber(trimmed);
    if (v === null || v < range[0] || v > range[1]) return { ok: false };
    return { ok: true, value: Number(v) };
  }
  if (REAL_KINDS.has(kind)) {
    const n = trimmed === '' ? NaN : Number(trimmed);
    return Number.isFinite(n) ? { ok: true, value: n } : { ok: false };
  }
  if (STRING_KINDS.has(kind)) {
    // The table shows strings as literals ('abc'); a literal stands for its contents.
    const literal = /^'(.*)'$/s.exec(trimmed);
    return { ok: true, value: literal ? literal[1] : text };
  }
  const value = parseForceValue(text);
  if (kind === 'BOOL' && typeof value !== 'boolean') return { ok: false };
  // A number that JSON cannot carry (1e999) would arrive as null.
  if (typeof value === 'number' && !Number.isFinite(value)) return { ok: false };
  return { ok: true, value };
}
