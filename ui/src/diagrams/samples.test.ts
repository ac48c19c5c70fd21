import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { ALL_SAMPLE_DIAGRAMS } from './samples';

const here = dirname(fileURLToPath(import.meta.url));
const goldenDir = join(here, '__golden__');
// BRANNOX_STRUN points the compile check at another compiler binary (for example an out-of-tree build).
const strun = process.env.BRANNOX_STRUN ?? resolve(here, '../../../build/bin/strun');
const updateGolden = process.env.UPDATE_GOLDEN === '1';

describe('sample diagrams', () => {
  it.each(ALL_SAMPLE_DIAGRAMS.map((s) => [`${s.language}/${s.id}`, s] as const))(
    '%s converts without errors and matches its golden text',
    (_, sample) => {
      const result = sample.convert();
      expect(result.diagnostics.filter((d) => d.severity === 'error')).toEqual([]);
      const file = join(goldenDir, sample.language, `${sample.id}.st`);
      if (updateGolden) {
        mkdirSync(dirname(file), { recursive: true });
        writeFileSync(file, `${result.source}\n`);
      }
      expect(`${result.source}\n`).toBe(readFileSync(file, 'utf8'));
    },
  );
});

// The compiler is built separately; until build/bin/strun exists this block is skipped.
if (!existsSync(strun)) {
  console.warn(`Skipping the compile check of the sample diagrams: ${strun} does not exist yet (build the compiler first).`);
}
describe.skipIf(!existsSync(strun))(
  existsSync(strun) ? 'sample diagrams compile with strun' : 'sample diagrams compile with strun (skipped: build/bin/strun is not built yet)',
  () => {
    const work = mkdtempSync(join(tmpdir(), 'brannox-diagrams-'));
    afterAll(() => rmSync(work, { recursive: true, force: true }));

    it.each(ALL_SAMPLE_DIAGRAMS.map((s) => [`${s.language}/${s.id}`, s] as const))('%s', (_, sample) => {
      const file = join(work, `${sample.language}-${sample.id}.st`);
      writeFileSync(file, sample.convert().source);
      let stdout: string;
      try {
        stdout = execFileSync(strun, [file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      } catch (e) {
        const failure = e as { status?: number; stderr?: string };
        throw new Error(`strun exited with ${failure.status}:\n${failure.stderr ?? ''}`);
      }
      expect(() => JSON.parse(stdout)).not.toThrow();
    });
  },
);
