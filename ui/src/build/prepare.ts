// Turns the open files into what the compiler sees: diagrams are converted to Structured Text in the
// page, Structured Text goes as it is.

import { transpileFbdToSt, transpileLdToSt, transpileSfcToSt, type TranspileResult } from '../diagrams';

export interface ConversionDiagnostic {
  severity: 'error' | 'warning';
  message: string;
  source: string;
}

export interface PreparedSource {
  source: string;
  fileName: string;
  diagnostics: ConversionDiagnostic[];
}

interface Converter {
  label: string;
  tag: string;
  convert: (document: unknown) => TranspileResult;
}

const CONVERTERS: Record<string, Converter> = {
  fbd: { label: 'FBD', tag: 'fbd-transpiler', convert: transpileFbdToSt },
  ld: { label: 'LD', tag: 'ld-transpiler', convert: transpileLdToSt },
  sfc: { label: 'SFC', tag: 'sfc-transpiler', convert: transpileSfcToSt },
};

/** The text after the last point of a name; a name without a point is its own extension. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(dot + 1);
}

/** The converter a file name asks for, or null for Structured Text. */
export function converterFor(name: string): Converter | null {
  return CONVERTERS[extensionOf(name).toLowerCase()] ?? null;
}

export function isDiagramFile(name: string): boolean {
  return converterFor(name) !== null;
}

export function prepareSource(name: string, content: string): PreparedSource {
  const ext = extensionOf(name);
  const converter = converterFor(name);
  if (!converter) return { source: content, fileName: name, diagnostics: [] };
  const fail = (message: string): PreparedSource => ({
    source: '',
    fileName: name,
    diagnostics: [{ severity: 'error', message, source: converter.tag }],
  });
  let result: TranspileResult;
  try {
    const document: unknown = JSON.parse(content);
    if (typeof document !== 'object' || document === null || Array.isArray(document) ||
        typeof (document as { programName?: unknown }).programName !== 'string') {
      return fail(`Invalid ${converter.label} diagram: missing required fields`);
    }
    result = converter.convert(document);
  } catch (e) {
    return fail(`${converter.label} parse error: ${e instanceof Error ? e.message : String(e)}`);
  }
  // Conveyor.fbd is compiled as Conveyor.st; an extension written with capitals is kept as it is.
  const fileName = ext === ext.toLowerCase() ? `${name.slice(0, name.length - ext.length - 1)}.st` : name;
  return {
    source: result.source,
    fileName,
    diagnostics: result.diagnostics.map((d) => ({ severity: d.severity, message: d.message, source: converter.tag })),
  };
}

export interface OpenFileLike {
  name: string;
  content: string;
}

export interface BuildRequest {
  source: string;
  fileName: string;
  extraSources?: [string, string][];
}

export interface PreparedBuild {
  request: BuildRequest;
  diagnostics: ConversionDiagnostic[];
}

/** The active file is the main source; every other open file, in tab order, an extra source. */
export function prepareBuild(files: readonly OpenFileLike[], activeIndex: number): PreparedBuild | null {
  const active = files[activeIndex];
  if (!active) return null;
  const main = prepareSource(active.name, active.content);
  const diagnostics = [...main.diagnostics];
  const extra: [string, string][] = [];
  files.forEach((file, i) => {
    if (i === activeIndex) return;
    const prepared = prepareSource(file.name, file.content);
    extra.push([prepared.fileName, prepared.source]);
    diagnostics.push(...prepared.diagnostics);
  });
  const request: BuildRequest = { source: main.source, fileName: main.fileName };
  if (extra.length > 0) request.extraSources = extra;
  return { request, diagnostics };
}
