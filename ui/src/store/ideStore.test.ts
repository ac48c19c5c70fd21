import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
let saveAnswer: string | null = null;

vi.mock('../bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const r = replies[cmd];
    if (!r) return null;
    return r(args);
  }),
  listen: vi.fn(async () => () => undefined),
  openDialog: vi.fn(async () => null),
  saveDialog: vi.fn(async () => saveAnswer),
}));

import { initialState, parseForceValue, resetUndoHistory, useIdeStore } from './ideStore';

const store = () => useIdeStore.getState();
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  useIdeStore.setState({ ...initialState });
  resetUndoHistory();
  calls.length = 0;
  replies = {};
  saveAnswer = null;
});

describe('undo history', () => {
  it('keeps 50 snapshots and drops the oldest', () => {
    for (let i = 1; i <= 51; i++) store().setScanCycle(i);
    let undos = 0;
    while (store().canUndo) {
      store().undo();
      undos++;
    }
    expect(undos).toBe(50);
    // The oldest snapshot (scan cycle 10, before the first change) fell out.
    expect(store().scanCycleMs).toBe(1);
    expect(store().canRedo).toBe(true);
  });

  it('a new change after an undo empties the redo stack', () => {
    store().setScanCycle(20);
    store().setMaxCycle(500);
    store().undo();
    expect(store().maxCycleMs).toBe(1000);
    expect(store().canRedo).toBe(true);
    store().setScanCycle(30);
    expect(store().canRedo).toBe(false);
    store().redo();
    expect(store().scanCycleMs).toBe(30);
  });

  it('breakpoints: a repeated add records nothing, removing an unset line still records', () => {
    store().addBreakpoint(7);
    store().addBreakpoint(3);
    store().addBreakpoint(7);
    expect(store().breakpoints).toEqual([3, 7]);
    store().removeBreakpoint(40);
    store().undo(); // the no-op removal
    expect(store().breakpoints).toEqual([3, 7]);
    store().undo();
    expect(store().breakpoints).toEqual([7]);
    store().undo();
    expect(store().breakpoints).toEqual([]);
    expect(store().canUndo).toBe(false);
  });

  it('undo changes only its five fields, not the open files', () => {
    store().setScanCycle(25);
    store().updateFileContent(0, 'PROGRAM X END_PROGRAM');
    store().undo();
    expect(store().scanCycleMs).toBe(10);
    expect(store().openFiles[0].content).toBe('PROGRAM X END_PROGRAM');
  });
});

describe('log and conversation limits', () => {
  it('log keeps the last 1000 entries', () => {
    for (let i = 0; i < 1001; i++) store().addLog('system', `m${i}`);
    expect(store().log).toHaveLength(1000);
    expect(store().log[0].message).toBe('m1');
  });
  it('AI conversation keeps the last 100 and the new one', () => {
    for (let i = 0; i < 102; i++) store().addAiMessage({ role: 'user', content: `c${i}` });
    expect(store().aiMessages).toHaveLength(101);
    expect(store().aiMessages[0].content).toBe('c1');
  });
});

describe('parseForceValue', () => {
  it.each([
    [' true ', true],
    ['0', false],
    ['1', true],
    ['12.5', 12.5],
    ['', 0],
    ['0x10', 16],
    ['abc ', 'abc'],
  ])('%j', (text, value) => expect(parseForceValue(text)).toEqual(value));
});

describe('files', () => {
  it('closing tabs keeps a sensible active tab', () => {
    useIdeStore.setState({
      openFiles: ['a', 'b', 'c'].map((n) => ({ name: n, path: n, content: '', modified: false })),
      activeFileIndex: 2,
    });
    store().closeFile(2);
    expect(store().activeFileIndex).toBe(1);
    store().closeFile(0);
    expect(store().activeFileIndex).toBe(0);
    expect(store().openFiles.map((f) => f.name)).toEqual(['b']);
  });

  it('opening an open path activates it and keeps its unsaved edits', async () => {
    replies.open_file = () => 'from disk';
    await store().openFile('/p/Lib.st');
    store().updateFileContent(1, 'edited');
    store().setActiveFile(0);
    await store().openFile('/p/Lib.st');
    expect(store().openFiles).toHaveLength(2);
    expect(store().activeFileIndex).toBe(1);
    expect(store().openFiles[1]).toMatchObject({ name: 'Lib.st', content: 'edited' });
  });

  it('new files get their extension once; samples lose white space', async () => {
    replies.new_file = () => 'PROGRAM Pump';
    await store().newFile('Pump', 'program');
    await store().newFile('Pump.st', 'program');
    store().loadFbdSample({ id: 'x', name: 'Motor Start/Stop', description: '', category: '', program: { a: 1 } });
    expect(store().openFiles.map((f) => f.name)).toEqual(['Main.st', 'Pump.st', 'Pump.st', 'MotorStart_Stop.fbd']);
    expect(store().openFiles[3].content).toBe('{\n  "a": 1\n}');
  });

  it('names made from titles or typed names never hold a folder separator, and saving them asks where', async () => {
    replies.new_file = () => 'PROGRAM X';
    store().loadLdSample({ id: 'l', name: 'Motor Start/Stop', description: '', category: '', program: {} });
    store().loadSampleTemplate({ id: 't', name: 'Tank: Level <High>', description: '', category: '', source: '' });
    store().newSfcFile('../etc/passwd');
    store().newFbdFile('a\\b');
    await store().newFile('..', 'program');
    store().newLdFile('line\nbreak?');
    const names = store().openFiles.slice(1).map((f) => f.name);
    expect(names).toEqual([
      'MotorStart_Stop.ld',
      'Tank_Level_High_.st',
      '.._etc_passwd.sfc',
      'a_b.fbd',
      'untitled.st',
      'line_break_.ld',
    ]);
    expect(store().openFiles.slice(1).every((f) => f.path === f.name)).toBe(true);
    expect(JSON.parse(store().openFiles[3].content).programName).toBe('.._etc_passwd');
    // Ctrl+S on such a tab shows the dialog; cancelling writes nothing.
    saveAnswer = null;
    await store().saveFile(1);
    expect(calls.filter((c) => c.cmd === 'save_file')).toHaveLength(0);
    saveAnswer = '/home/u/plc/MotorStart_Stop.ld';
    await store().saveFile(1);
    expect(calls.find((c) => c.cmd === 'save_file')?.args.path).toBe('/home/u/plc/MotorStart_Stop.ld');
  });

  it('saving a bare-named file asks where to put it instead of writing into the working folder', async () => {
    store().updateFileContent(0, 'changed');
    saveAnswer = null;
    await store().saveFile(0);
    expect(calls.filter((c) => c.cmd === 'save_file')).toHaveLength(0);
    saveAnswer = '/tmp/proj/Main.st';
    await store().saveFile(0);
    expect(calls.find((c) => c.cmd === 'save_file')?.args).toEqual({ path: '/tmp/proj/Main.st', content: 'changed' });
    expect(store().openFiles[0]).toMatchObject({ path: '/tmp/proj/Main.st', name: 'Main.st', modified: false });
    // With a real location it saves in place.
    store().updateFileContent(0, 'again');
    saveAnswer = '/elsewhere/x.st';
    await store().saveFile(0);
    expect(calls.filter((c) => c.cmd === 'save_file').at(-1)?.args.path).toBe('/tmp/proj/Main.st');
  });

  it('project round trip', () => {
    store().addBreakpoint(5);
    const p = store().serializeProject();
    expect(p.files[0].is_active).toBe(true);
    expect(p.breakpoints).toEqual([['Main.st', [5]]]);
    expect('target_ip' in p).toBe(false);
    store().addLog('system', 'old');
    store().deserializeProject({ ...p, scan_cycle_ms: 0, ai_settings: undefined, target_kind: 'grpc' });
    expect(store().scanCycleMs).toBe(10);
    expect(store().aiProvider).toBe('claude');
    expect(store().targetKind).toBe('grpc');
    expect(store().log.map((l) => l.message)).toEqual(['Loaded project (1 files, v0.4)']);
  });
});

describe('execution marker', () => {
  it('is cleared when the run stops', async () => {
    store().setCurrentExecutionLine(11);
    store().setDebugState('paused');
    await store().plcStop();
    expect(store().currentExecutionLine).toBeNull();
    expect(store().debugState).toBe('stopped');
  });
});

describe('build', () => {
  it('sends the active file as main source and the others as extra sources', async () => {
    replies.compile_source = () => ({
      success: true,
      diagnostics: [],
      pou_count: 2,
      variable_count: 4,
      module: { variable_slots: [['counter', { Int: 0 }], ['t1.Q', {}], ['t1.ET', {}], ['arr', {}]] },
    });
    useIdeStore.setState({
      openFiles: [
        { name: 'Main.st', path: 'Main.st', content: 'M', modified: false },
        { name: 'Lib.st', path: 'Lib.st', content: 'L', modified: false },
      ],
    });
    expect(await store().compile()).toBe(true);
    expect(calls[0]).toEqual({
      cmd: 'compile_source',
      args: { source: 'M', fileName: 'Main.st', extraSources: [['Lib.st', 'L']] },
    });
    expect(store().compiledVariables).toEqual([
      { name: 'counter', type_name: '', index: 0 },
      { name: 'arr', type_name: '', index: 3 },
    ]);
    expect(store().log.at(-1)?.message).toBe('Compiled successfully (2 POU, 4 vars)');
  });

  it('stops before the back end when a diagram cannot be converted', async () => {
    useIdeStore.setState({
      openFiles: [...store().openFiles, { name: 'Plant.fbd', path: 'Plant.fbd', content: 'not json', modified: false }],
    });
    expect(await store().compile()).toBe(false);
    expect(calls).toHaveLength(0);
    expect(store().diagnostics).toHaveLength(1);
    expect(store().diagnostics[0]).toMatchObject({ source: 'fbd-transpiler', line: 0, col: 0 });
    expect(store().diagnostics[0].message).toMatch(/^FBD parse error: /);
    expect(store().log.at(-1)?.message).toBe('Transpile failed: 1 errors');
  });

  it('a failed call keeps the previous results', async () => {
    replies.compile_source = () => {
      throw 'bridge down';
    };
    await store().compile();
    expect(store().compiling).toBe(false);
    expect(store().lastCompileResult).toBeNull();
    expect(store().log.at(-1)?.message).toBe('Compile error: bridge down');
  });
});

describe('local breakpoints', () => {
  it('go to the local machine only for the file that was the main source of the build', async () => {
    replies.compile_source = () => ({ success: true, diagnostics: [], pou_count: 1, variable_count: 2, module: null });
    replies.get_breakpoints = () => [];
    store().addBreakpoint(3); // before any build: nothing is sent
    expect(calls.filter((c) => c.cmd === 'set_breakpoint')).toHaveLength(0);
    await store().compile();
    await store().plcStep(); // a machine now exists; the gutter's lines follow
    await flush();
    expect(calls.filter((c) => c.cmd === 'set_breakpoint').map((c) => c.args.line)).toEqual([3]);
    store().addBreakpoint(8);
    store().removeBreakpoint(3);
    await flush();
    expect(calls.filter((c) => c.cmd === 'set_breakpoint').map((c) => c.args.line)).toEqual([3, 8]);
    expect(calls.filter((c) => c.cmd === 'clear_breakpoint').map((c) => c.args.line)).toEqual([3]);
    // Another file active: its gutter lines are not the built program's lines.
    useIdeStore.setState({
      openFiles: [...store().openFiles, { name: 'Lib.st', path: 'Lib.st', content: '', modified: false }],
      activeFileIndex: 1,
    });
    store().addBreakpoint(12);
    await flush();
    expect(calls.filter((c) => c.cmd === 'set_breakpoint').map((c) => c.args.line)).toEqual([3, 8]);
  });
});
