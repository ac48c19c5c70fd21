import { describe, expect, it } from 'vitest';
import { FBD_SAMPLES } from '../diagrams';
import { prepareBuild, prepareSource } from './prepare';

describe('prepareSource', () => {
  it.each([
    ['Main.st', 'Main.st'],
    ['notes.txt', 'notes.txt'],
    ['Makefile', 'Makefile'],
    ['odd.', 'odd.'],
    ['x.unknown', 'x.unknown'],
  ])('%s goes unchanged', (name, fileName) => {
    expect(prepareSource(name, 'TEXT')).toEqual({ source: 'TEXT', fileName, diagnostics: [] });
  });

  it('converts a diagram and renames it to .st', () => {
    const sample = FBD_SAMPLES[0];
    const p = prepareSource('Conveyor.fbd', JSON.stringify(sample.program));
    expect(p.fileName).toBe('Conveyor.st');
    expect(p.source).toMatch(/^PROGRAM /);
    expect(p.diagnostics.every((d) => d.source === 'fbd-transpiler')).toBe(true);
  });

  it('keeps a capitalised extension in the name but still converts', () => {
    const p = prepareSource('Motor.FBD', JSON.stringify(FBD_SAMPLES[0].program));
    expect(p.fileName).toBe('Motor.FBD');
    expect(p.source).toMatch(/^PROGRAM /);
  });

  it.each([
    ['Plant.fbd', 'not json', /^FBD parse error: /, 'fbd-transpiler'],
    ['Chart.sfc', '{"nodes": []}', /^Invalid SFC diagram: missing required fields$/, 'sfc-transpiler'],
    ['Rungs.ld', '[1, 2]', /^Invalid LD diagram: missing required fields$/, 'ld-transpiler'],
  ])('%s fails with one error', (name, content, message, tag) => {
    const p = prepareSource(name, content);
    expect(p.source).toBe('');
    expect(p.fileName).toBe(name);
    expect(p.diagnostics).toHaveLength(1);
    expect(p.diagnostics[0].severity).toBe('error');
    expect(p.diagnostics[0].message).toMatch(message);
    expect(p.diagnostics[0].source).toBe(tag);
  });
});

describe('prepareBuild', () => {
  it('has no extraSources key with one file', () => {
    expect(prepareBuild([{ name: 'Main.st', content: 'A' }], 0)?.request).toEqual({ source: 'A', fileName: 'Main.st' });
  });
  it('puts the active file first and the others in tab order', () => {
    const b = prepareBuild(
      [
        { name: 'A.st', content: 'a' },
        { name: 'B.st', content: 'b' },
        { name: 'C.st', content: 'c' },
      ],
      1,
    );
    expect(b?.request).toEqual({ source: 'b', fileName: 'B.st', extraSources: [['A.st', 'a'], ['C.st', 'c']] });
  });
  it('answers null without an active file', () => {
    expect(prepareBuild([], 0)).toBeNull();
  });
});
