import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};

vi.mock('../bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const r = replies[cmd];
    return r ? r(args) : null;
  }),
  listen: vi.fn(async () => () => undefined),
  openDialog: vi.fn(async () => null),
  saveDialog: vi.fn(async () => null),
}));

import { initialState, resetUndoHistory, useIdeStore, watchRowsOf } from './ideStore';
import { setPendingEdit } from './pendingEdits';
import { EventCoalescer } from '../bridge/coalesce';

const store = () => useIdeStore.getState();
const logs = () => store().log.map((l) => l.message);
const row = (name: string, type_name: string, display_value = '0', quality = 'good') => ({ name, value: 0, display_value, type_name, quality });

beforeEach(() => {
  useIdeStore.setState({ ...initialState });
  resetUndoHistory();
  calls.length = 0;
  replies = {};
});

describe('forcing', () => {
  it('converts by the row kind and refuses misfits without a call', async () => {
    useIdeStore.setState({ watchedVariables: [row('n', 'INT'), row('s', 'STRING', "''")] });
    expect(await store().forceVariable('n', ' 7 ')).toBe(true);
    expect(calls).toEqual([{ cmd: 'force_variable', args: { name: 'n', value: 7 } }]);
    expect(await store().forceVariable('n', 'abc')).toBe(false);
    expect(await store().forceVariable('n', '70000')).toBe(false);
    await store().forceVariable('s', '1');
    expect(calls.map((c) => c.args.value)).toEqual([7, '1']);
    expect(logs()).toEqual(['Forced n :=  7 ', 'Force failed: "abc" is not a valid INT', 'Force failed: "70000" is not a valid INT', 'Forced s := 1']);
  });

  it('a refused call is logged and reported', async () => {
    replies.force_variable = () => {
      throw 'Runtime not running';
    };
    replies.unforce_variable = () => {
      throw 'nope';
    };
    expect(await store().forceVariable('x', 'TRUE')).toBe(false);
    expect(await store().unforceVariable('x')).toBe(false);
    expect(logs()).toEqual(['Force failed: Runtime not running', 'Unforce failed: nope']);
  });
});

describe('simulation inputs', () => {
  it('toggle forces TRUE, toggles back releases, a failure rolls back', async () => {
    await store().toggleSimulationInput('X0');
    expect(store().simulationInputs).toEqual({ X0: true });
    await store().toggleSimulationInput('X0');
    expect(store().simulationInputs).toEqual({});
    expect(calls.map((c) => c.cmd)).toEqual(['force_variable', 'unforce_variable']);
    replies.force_variable = () => {
      throw 'refused';
    };
    const pending = store().toggleSimulationInput('X1');
    expect(store().simulationInputs).toEqual({ X1: true });
    await pending;
    expect(store().simulationInputs).toEqual({});
  });

  it('reset releases all; a run starts empty; a stop releases the held inputs before stopping', async () => {
    useIdeStore.setState({ simulationInputs: { X0: true, X1: true } });
    store().resetSimulationInputs();
    expect(store().simulationInputs).toEqual({});
    expect(calls.map((c) => c.args.name)).toEqual(['X0', 'X1']);
    calls.length = 0;
    useIdeStore.setState({ simulationInputs: { X2: true } });
    await store().plcRun();
    expect(store().simulationInputs).toEqual({});
    useIdeStore.setState({ simulationInputs: { X3: true } });
    await store().plcStop();
    expect(calls.map((c) => c.cmd)).toEqual(['plc_run', 'unforce_variable', 'plc_stop']);
    expect(store().simulationInputs).toEqual({});
  });
});

describe('GPIO auto-map', () => {
  it('maps known names once and records one snapshot', () => {
    useIdeStore.setState({ compiledVariables: ['relay0', 'x', 'blue', 'constructor'].map((name, index) => ({ name, type_name: '', index })) });
    store().autoMapGpio();
    expect(store().ioMappings).toEqual([
      { variable: 'relay0', direction: 'output', address: '0', driver_id: 'gpio', protocol_address: 'GPIO0' },
      { variable: 'blue', direction: 'output', address: '9', driver_id: 'gpio', protocol_address: 'GPIO9' },
    ]);
    store().autoMapGpio();
    expect(store().ioMappings).toHaveLength(2);
    store().undo();
    expect(store().ioMappings).toEqual([]);
    expect(store().canUndo).toBe(false);
  });
});

describe('pending diagram writes', () => {
  it('land in their own file on closing, even when another tab is active', () => {
    store().newFbdFile('A');
    store().newFbdFile('A');
    const [, first, second] = store().openFiles;
    expect(first.id).not.toBe(second.id);
    setPendingEdit(first.id!, () => {
      const i = store().openFiles.findIndex((f) => f.id === first.id);
      store().updateFileContent(i, 'first edited');
    });
    store().closeFile(1);
    // The write landed before the tab went; the other tab of the same name is untouched.
    expect(store().openFiles.map((f) => f.content)).toEqual([initialState.openFiles[0].content, second.content]);
    let wrote = false;
    setPendingEdit(second.id!, () => (wrote = true));
    replies.compile_source = () => ({ success: false, diagnostics: [], pou_count: 0, variable_count: 0, module: null });
    void store().compile();
    expect(wrote).toBe(true);
  });
});

describe('event coalescing', () => {
  it('keeps the newest watch values, every other event at once, and stops that must act', () => {
    const q = new EventCoalescer();
    expect(q.push('watch-update', [1])).toBe(false);
    expect(q.push('runtime-state', { state: 'running', cycle_count: 1 })).toBe(false);
    expect(q.push('runtime-state', { state: 'stopped' })).toBe(false);
    expect(q.push('runtime-state', { state: 'running', cycle_count: 2 })).toBe(false);
    expect(q.push('watch-update', [2])).toBe(false);
    expect(q.take()).toEqual([
      { event: 'runtime-state', payload: { state: 'stopped' } },
      { event: 'runtime-state', payload: { state: 'running', cycle_count: 2 } },
      { event: 'watch-update', payload: [2] },
    ]);
    q.push('watch-update', [3]);
    expect(q.push('breakpoint-hit', { current_line: 4 })).toBe(true);
    expect(q.take().map((i) => i.event)).toEqual(['watch-update', 'breakpoint-hit']);
    for (let i = 0; i < 100; i++) q.push('runtime-state', { state: 'error', error_message: String(i) });
    expect(q.size).toBeLessThanOrEqual(65);
  });
});

describe('watch payloads', () => {
  it('ignores what is no list and rows without a name; odd fields become text', () => {
    expect(watchRowsOf('garbage')).toBeNull();
    expect(watchRowsOf({})).toBeNull();
    expect(watchRowsOf([null, 5, { value: 1 }, { name: 'a', value: { Int: 3 }, display_value: 3, type_name: null, quality: 'good' }])).toEqual([
      { name: 'a', value: { Int: 3 }, display_value: '3', type_name: '', quality: 'good' },
    ]);
  });
});
