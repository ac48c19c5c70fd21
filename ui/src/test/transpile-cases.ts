// The shape shared by the converters' case tables: a document in, the exact text and diagnostics out.

import { describe, expect, it } from 'vitest';
import type { TranspileDiagnostic, TranspileResult } from '../diagrams/common';

export const err = (message: string): TranspileDiagnostic => ({ message, severity: 'error' });
export const warn = (message: string): TranspileDiagnostic => ({ message, severity: 'warning' });

export interface TranspileCase {
  name: string;
  document: unknown;
  /** The generated lines, or null when the conversion must be refused with an empty source. */
  lines: string[] | null;
  diagnostics?: TranspileDiagnostic[];
}

export function describeCases(title: string, transpile: (document: unknown) => TranspileResult, cases: TranspileCase[]): void {
  describe(title, () => {
    it.each(cases.map((c) => [c.name, c] as const))('%s', (_, c) => {
      const result = transpile(c.document);
      expect(result.source).toBe(c.lines === null ? '' : c.lines.join('\n'));
      expect(result.diagnostics).toEqual(c.diagnostics ?? []);
    });
  });
}

/** Malformed documents: each ends with exactly one error diagnostic and an empty source. */
export function describeMalformed(
  title: string,
  transpile: (document: unknown) => TranspileResult,
  cases: [string, unknown, string][],
): void {
  describe(title, () => {
    it.each(cases)('%s ends with one error diagnostic', (_, document, message) => {
      expect(transpile(document)).toEqual({ source: '', diagnostics: [err(message)] });
    });
  });
}
