import { describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: vi.fn() }));

import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { stLintSource } from './extensions';

const viewOf = (doc: string) => new EditorView({ state: EditorState.create({ doc }) });

describe('live lint', () => {
  it('checks without replacing the last build and places the diagnostics', async () => {
    invoke.mockResolvedValueOnce({
      success: false,
      diagnostics: [{ severity: 'error', message: 'bad', line: 2, col: 2, end_line: 0, end_col: 0, source: 'parser' }],
      pou_count: 0,
      variable_count: 0,
      module: null,
    });
    const out = await stLintSource(viewOf('PROGRAM P\n  x := ;\nEND_PROGRAM'));
    expect(invoke).toHaveBeenCalledWith('compile_source', {
      source: 'PROGRAM P\n  x := ;\nEND_PROGRAM',
      fileName: 'untitled.st',
      checkOnly: true,
    });
    expect(out).toEqual([{ from: 12, to: 13, severity: 'error', message: 'bad', source: 'parser' }]);
  });

  it('sends nothing for a blank text and shows nothing when the call fails', async () => {
    invoke.mockClear();
    expect(await stLintSource(viewOf('  \n '))).toEqual([]);
    expect(invoke).not.toHaveBeenCalled();
    invoke.mockRejectedValueOnce('down');
    expect(await stLintSource(viewOf('PROGRAM P END_PROGRAM'))).toEqual([]);
  });
});
