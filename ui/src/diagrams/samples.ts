// Every sample diagram of the three catalogues with its converter, for the tests that build them.

import { FBD_SAMPLES, transpileFbdToSt } from './fbd';
import { LD_SAMPLES, transpileLdToSt } from './ld';
import { SFC_SAMPLES, transpileSfcToSt } from './sfc';
import type { TranspileResult } from './common';

export interface SampleDiagram {
  language: 'fbd' | 'ld' | 'sfc';
  id: string;
  convert: () => TranspileResult;
}

export const ALL_SAMPLE_DIAGRAMS: readonly SampleDiagram[] = [
  ...FBD_SAMPLES.map((s) => ({ language: 'fbd' as const, id: s.id, convert: () => transpileFbdToSt(s.program) })),
  ...LD_SAMPLES.map((s) => ({ language: 'ld' as const, id: s.id, convert: () => transpileLdToSt(s.program) })),
  ...SFC_SAMPLES.map((s) => ({ language: 'sfc' as const, id: s.id, convert: () => transpileSfcToSt(s.program) })),
];
