// The single state store of the user interface and the actions that change it.

import { create } from 'zustand';
import { invoke, listen, openDialog, saveDialog } from '../bridge';
import { prepareBuild } from '../build/prepare';
import { convertForceValue } from './force';
import { clearPendingEdit, flushPendingEdits, newFileId } from './pendingEdits';
import {
  DEFAULT_AI_MODEL,
  DEFAULT_OLLAMA_ENDPOINT,
  DEFAULT_PROGRAM,
  DEFAULT_SCADA_URL,
  LOG_LIMIT,
  UNDO_DEPTH,
} from './defaults';
import type {
  ChatMessage,
  CompiledVariable,
  CompileResult,
  Diagnostic,
  DiscoveredTarget,
  FileEntry,
  IoDriverConfig,
  IoMapping,
  LogEntry,
  OpenFile,
  ProjectObject,
  RuntimeStatus,
  SampleTemplate,
  WatchedVariable,
} from './types';

export type Theme = 'dark' | 'light';

export interface SampleDiagramRecord {
  id: string;
  name: string;
  description: string;
  category: string;
  program: unknown;
}

export interface IdeState {
  theme: Theme;
  openFiles: OpenFile[];
  activeFileIndex: number;
  projectDir: string | null;
  projectFiles: FileEntry[];
  compiling: boolean;
  lastCompileResult: CompileResult | null;
  diagnostics: Diagnostic[];
  runtimeState: string;
  scanCycleMs: number;
  maxCycleMs: number;
  cycleCount: number | null;
  lastCycleMs: number | null;
  avgCycleMs: number | null;
  cycleHistory: (number | null)[];
  watchedVariables: WatchedVariable[];
  ioDriver: IoDriverConfig | null;
  ioMappings: IoMapping[];
  compiledVariables: CompiledVariable[];
  bottomTab: string;
  log: LogEntry[];
  simulationInputs: Record<string, true>;
  searchQuery: string;
  searchUseRegex: boolean;
  aiMessages: ChatMessage[];
  aiProvider: string;
  aiModel: string;
  aiStreaming: boolean;
  ollamaEndpoint: string;
  aiApiKey: string;
  rightPanelTab: string;
  targetIp: string;
  targetConnected: boolean;
  targetDeploying: boolean;
  scadaUrl: string;
  executionMode: 'local' | 'remote';
  discoveredTargets: DiscoveredTarget[];
  scanningTargets: boolean;
  targetKind: 'websocket' | 'grpc';
  breakpoints: number[];
  currentExecutionLine: number | null;
  debugState: 'stopped' | 'paused';
  canUndo: boolean;
  canRedo: boolean;
  projectPath: string | null;
  /** Path of the file that was the main source of the last successful build. */
  buildMainPath: string | null;

  setTheme(theme: Theme): void;
  setActiveFile(index: number): void;
  setBottomTab(tab: string): void;
  setSearchQuery(q: string): void;
  setSearchUseRegex(v: boolean): void;
  setAiProvider(v: string): void;
  setAiModel(v: string): void;
  setAiStreaming(v: boolean): void;
  setOllamaEndpoint(v: string): void;
  setAiApiKey(v: string): void;
  setRightPanelTab(tab: string): void;
  setDebugState(v: 'stopped' | 'paused'): void;
  setCurrentExecutionLine(v: number | null): void;
  setTargetIp(v: string): void;
  setScadaUrl(v: string): void;

  plcRun(): Promise<void>;
  plcStop(): Promise<void>;
  plcStep(): Promise<void>;
  setScanCycle(ms: number): void;
  setMaxCycle(ms: number): void;
  removeWatch(index: number): void;
  forceVariable(name: string, text: string): Promise<boolean>;
  unforceVariable(name: string): Promise<boolean>;
  toggleSimulationInput(name: string): Promise<void>;
  resetSimulationInputs(): void;
  autoMapGpio(): void;
  addIoMapping(m: IoMapping): void;
  updateIoMapping(index: number, m: IoMapping): void;
  removeIoMapping(index: number): void;
  clearIoMappings(): void;
  addLog(direction: string, message: string): void;
  addAiMessage(m: ChatMessage): void;
  clearAiMessages(): void;
  sendAiErrorFix(d: Diagnostic): void;
  sendAiTestGeneration(): void;
  addBreakpoint(line: number): void;
  removeBreakpoint(line: number): void;
  undo(): void;
  redo(): void;

  compile(): Promise<boolean>;

  openFile(path: string): Promise<void>;
  closeFile(index: number): void;
  updateFileContent(index: number, text: string): void;
  saveFile(index: number): Promise<void>;
  newFile(name: string, kind: string): Promise<void>;
  newFbdFile(name: string): void;
  newLdFile(name: string): void;
  newSfcFile(name: string): void;
  loadSampleTemplate(t: SampleTemplate): void;
  loadFbdSample(s: SampleDiagramRecord): void;
  loadLdSample(s: SampleDiagramRecord): void;
  loadSfcSample(s: SampleDiagramRecord): void;
  openProjectDir(): Promise<void>;
  refreshProjectFiles(): Promise<void>;
  serializeProject(): ProjectObject;
  deserializeProject(p: ProjectObject): void;
  saveProject(): Promise<void>;
  saveProjectAs(): Promise<void>;
  loadProject(): Promise<void>;
}

interface Snapshot {
  ioMappings: IoMapping[];
  watchedVariables: WatchedVariable[];
  scanCycleMs: number;
  maxCycleMs: number;
  breakpoints: number[];
}

const undoStack: Snapshot[] = [];

// Reports of a cycle still on their way when a Stop was answered would show the stopped program as
// running again; they count as stale until the stream reports another state, or a new run or step.
let staleRunReports = false;
const redoStack: Snapshot[] = [];

function deepCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

function snapshotOf(s: IdeState): Snapshot {
  return {
    ioMappings: deepCopy(s.ioMappings),
    watchedVariables: deepCopy(s.watchedVariables),
    scanCycleMs: s.scanCycleMs,
    maxCycleMs: s.maxCycleMs,
    breakpoints: [...s.breakpoints],
  };
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

/** A path with no folder part would land in the back end's working folder. */
/** What a run that starts or ends does to the debugger's marker. */
const NOT_PAUSED = { currentExecutionLine: null, debugState: 'stopped' as const };

/**
 * A file name made from an example's title or a typed name: characters that a file system
 * refuses or reads as a folder separator become "_", so "Motor Start/Stop" never names a
 * file inside a folder "MotorStart".
 */
export function safeFileName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = name.replace(/[\/\\:*?"<>|\u0000-\u001f\u007f]/g, '_').trim();
  if (cleaned === '' || /^\.+$/.test(cleaned)) return 'untitled';
  return cleaned;
}

export function isBarePath(path: string | null | undefined): boolean {
  return !path || !/[\\/]/.test(path);
}

function baseName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

function withExtension(name: string, ext: string): string {
  return name.endsWith(ext) ? name : name + ext;
}

function diagramDocument(kind: 'fbd' | 'ld' | 'sfc', name: string): string {
  const ext = `.${kind}`;
  const programName = name.endsWith(ext) ? name.slice(0, -ext.length) : name;
  const viewport = { x: 0, y: 0, zoom: 1 };
  const doc =
    kind === 'fbd'
      ? { version: '1.0', programName, declarations: [], nodes: [], edges: [], viewport }
      : kind === 'ld'
        ? { version: '2.0', programName, rungs: [] }
        : { version: '1.0', programName, nodes: [], edges: [], viewport };
  return JSON.stringify(doc, null, 2);
}

export { parseForceValue } from './force';

// Well-known output names of the board and their GPIO pins.
const GPIO_AUTO_MAP: Record<string, number> = {
  relay0: 0, relay1: 1, relay2: 2, relay3: 3, relay4: 4, relay5: 5, buzzer: 6,
  red: 7, green: 8, blue: 9, led: 0, onboard_led: 0, coil0: 0,
};

const PROJECT_FILTERS = [{ name: 'Brannox Project', extensions: ['brnnox'] }];

export const initialState = {
  theme: 'dark' as Theme,
  openFiles: [{ id: 'main', name: 'Main.st', path: 'Main.st', content: DEFAULT_PROGRAM, modified: false }],
  activeFileIndex: 0,
  projectDir: null,
  projectFiles: [],
  compiling: false,
  lastCompileResult: null,
  diagnostics: [],
  runtimeState: 'stopped',
  scanCycleMs: 10,
  maxCycleMs: 1000,
  cycleCount: 0,
  lastCycleMs: 0,
  avgCycleMs: 0,
  cycleHistory: [],
  watchedVariables: [],
  ioDriver: null,
  ioMappings: [],
  compiledVariables: [],
  bottomTab: 'diagnostics',
  log: [],
  simulationInputs: {},
  searchQuery: '',
  searchUseRegex: false,
  aiMessages: [],
  aiProvider: 'claude',
  aiModel: DEFAULT_AI_MODEL,
  aiStreaming: false,
  ollamaEndpoint: DEFAULT_OLLAMA_ENDPOINT,
  aiApiKey: '',
  rightPanelTab: 'watch',
  targetIp: '',
  targetConnected: false,
  targetDeploying: false,
  scadaUrl: DEFAULT_SCADA_URL,
  executionMode: 'local' as const,
  discoveredTargets: [],
  scanningTargets: false,
  targetKind: 'websocket' as const,
  breakpoints: [],
  currentExecutionLine: null,
  debugState: 'stopped' as const,
  canUndo: false,
  canRedo: false,
  projectPath: null,
  buildMainPath: null,
} satisfies Partial<IdeState>;

export const useIdeStore = create<IdeState>()((set, get) => {
  const log = (message: string) => get().addLog('system', message);

  const record = () => {
    undoStack.push(snapshotOf(get()));
    if (undoStack.length > UNDO_DEPTH) undoStack.shift();
    redoStack.length = 0;
    set({ canUndo: true, canRedo: false });
  };

  const applySnapshot = (s: Snapshot) =>
    set({
      ioMappings: s.ioMappings,
      watchedVariables: s.watchedVariables,
      scanCycleMs: s.scanCycleMs,
      maxCycleMs: s.maxCycleMs,
      breakpoints: s.breakpoints,
    });

  const addTab = (name: string, path: string, content: string) =>
    set((s) => ({
      openFiles: [...s.openFiles, { id: newFileId(), name, path, content, modified: false }],
      activeFileIndex: s.openFiles.length,
    }));

  // The local machine stops at breakpoints only when it knows them; its lines belong to the file
  // that was the main source of the build, so only that file's gutter is forwarded.
  const localBreakpointsApply = () => {
    const s = get();
    const active = s.openFiles[s.activeFileIndex];
    return !!active && s.buildMainPath !== null && active.path === s.buildMainPath && s.executionMode === 'local';
  };

  /** Sends one line to the local machine; true when a machine took it. */
  const sendLocalBreakpoint = async (command: 'set_breakpoint' | 'clear_breakpoint', line: number) => {
    try {
      await invoke(command, { line });
      return true;
    } catch (e) {
      const text = errorText(e);
      // Without a machine there is nothing to stop yet; the lines go out again when one is made.
      if (!text.includes('No runtime')) log(`Breakpoint ${command === 'set_breakpoint' ? 'set' : 'clear'} failed: ${text}`);
      return false;
    }
  };

  const localBreakpointLines = async () => {
    try {
      const lines = await invoke<number[]>('get_breakpoints');
      return Array.isArray(lines) ? lines : [];
    } catch {
      return [];
    }
  };

  // The gutter shows a breakpoint only where the machine has one: a line without code takes
  // none, and is dropped once the machine has answered for it.
  const keepReportedBreakpoints = (sent: number[], present: number[]) =>
    set((s) => ({ breakpoints: s.breakpoints.filter((l) => !sent.includes(l) || present.includes(l)) }));

  const syncLocalBreakpoints = async () => {
    if (!localBreakpointsApply()) return;
    const wanted = get().breakpoints;
    const present = await localBreakpointLines();
    const missing = wanted.filter((l) => !present.includes(l));
    const sent = await Promise.all([
      ...present.filter((l) => !wanted.includes(l)).map((l) => sendLocalBreakpoint('clear_breakpoint', l)),
      ...missing.map((l) => sendLocalBreakpoint('set_breakpoint', l)),
    ]);
    if (sent.includes(true)) keepReportedBreakpoints(missing, await localBreakpointLines());
  };

  const saveProjectTo = async (path: string) => {
    const project = get().serializeProject();
    await invoke('save_project', { path, project });
  };

  return {
    ...initialState,

    setTheme: (theme) => set({ theme }),
    setActiveFile: (activeFileIndex) => set({ activeFileIndex }),
    setBottomTab: (bottomTab) => set({ bottomTab }),
    setSearchQuery: (searchQuery) => set({ searchQuery }),
    setSearchUseRegex: (searchUseRegex) => set({ searchUseRegex }),
    setAiProvider: (aiProvider) => set({ aiProvider }),
    setAiModel: (aiModel) => set({ aiModel }),
    setAiStreaming: (aiStreaming) => set({ aiStreaming }),
    setOllamaEndpoint: (ollamaEndpoint) => set({ ollamaEndpoint }),
    setAiApiKey: (aiApiKey) => set({ aiApiKey }),
    setRightPanelTab: (rightPanelTab) => set({ rightPanelTab }),
    setDebugState: (debugState) => set({ debugState }),
    setCurrentExecutionLine: (currentExecutionLine) => set({ currentExecutionLine }),
    setTargetIp: (targetIp) => set({ targetIp }),
    setScadaUrl: (scadaUrl) => set({ scadaUrl }),

    async plcRun() {
      const { scanCycleMs, maxCycleMs } = get();
      staleRunReports = false;
      try {
        await invoke('plc_run', { config: { scan_cycle_ms: scanCycleMs, max_cycle_ms: maxCycleMs } });
        // A run starts without forced values, so the panel holds none either.
        set({ runtimeState: 'running', simulationInputs: {} });
        // plc_run builds a new machine, which starts without breakpoints.
        await syncLocalBreakpoints();
      } catch (e) {
        log(`Runtime error: ${errorText(e)}`);
        set({ runtimeState: 'error' });
      }
    },

    async plcStop() {
      // The machine keeps its forces for a Single Scan after a stop; the inputs the Simulation tab
      // holds are released first so that what it shows stays true.
      const held = Object.keys(get().simulationInputs);
      await Promise.all(held.map((name) => get().unforceVariable(name)));
      try {
        await invoke('plc_stop');
        staleRunReports = true;
        set({ runtimeState: 'stopped', simulationInputs: {}, ...NOT_PAUSED });
      } catch (e) {
        log(`Stop error: ${errorText(e)}`);
      }
    },

    async plcStep() {
      staleRunReports = false;
      try {
        await invoke('plc_step');
        await syncLocalBreakpoints();
      } catch (e) {
        log(`Step error: ${errorText(e)}`);
      }
    },

    setScanCycle(ms) {
      record();
      set({ scanCycleMs: ms });
    },
    setMaxCycle(ms) {
      record();
      set({ maxCycleMs: ms });
    },
    removeWatch(index) {
      record();
      set((s) => ({ watchedVariables: s.watchedVariables.filter((_, i) => i !== index) }));
    },
    async forceVariable(name, text) {
      const row = get().watchedVariables.find((w) => w.name === name);
      const converted = convertForceValue(text, row?.type_name);
      if (!converted.ok) {
        log(`Force failed: "${text}" is not a valid ${row?.type_name ?? 'value'}`);
        return false;
      }
      try {
        await invoke('force_variable', { name, value: converted.value });
        log(`Forced ${name} := ${text}`);
        return true;
      } catch (e) {
        log(`Force failed: ${errorText(e)}`);
        return false;
      }
    },

    async unforceVariable(name) {
      try {
        await invoke('unforce_variable', { name });
        log(`Unforced ${name}`);
        return true;
      } catch (e) {
        log(`Unforce failed: ${errorText(e)}`);
        return false;
      }
    },

    async toggleSimulationInput(name) {
      const without = () => {
        const rest = { ...get().simulationInputs };
        delete rest[name];
        return rest;
      };
      if (get().simulationInputs[name]) {
        set({ simulationInputs: without() });
        if (!(await get().unforceVariable(name))) set((s) => ({ simulationInputs: { ...s.simulationInputs, [name]: true } }));
      } else {
        set((s) => ({ simulationInputs: { ...s.simulationInputs, [name]: true } }));
        if (!(await get().forceVariable(name, 'TRUE'))) set({ simulationInputs: without() });
      }
    },

    resetSimulationInputs() {
      for (const name of Object.keys(get().simulationInputs)) void get().unforceVariable(name);
      set({ simulationInputs: {} });
    },

    autoMapGpio() {
      const mapped = new Set(get().ioMappings.map((m) => m.variable));
      const added: IoMapping[] = [];
      for (const v of get().compiledVariables) {
        if (mapped.has(v.name) || !Object.hasOwn(GPIO_AUTO_MAP, v.name)) continue;
        const pin = GPIO_AUTO_MAP[v.name];
        added.push({ variable: v.name, direction: 'output', address: String(pin), driver_id: 'gpio', protocol_address: `GPIO${pin}` });
        mapped.add(v.name);
      }
      if (added.length === 0) return;
      record();
      set((s) => ({ ioMappings: [...s.ioMappings, ...added] }));
    },

    addIoMapping(m) {
      if (get().ioMappings.some((x) => x.variable === m.variable)) return;
      record();
      set((s) => ({ ioMappings: [...s.ioMappings, m] }));
    },
    updateIoMapping(index, m) {
      record();
      set((s) => ({ ioMappings: s.ioMappings.map((x, i) => (i === index ? m : x)) }));
    },
    removeIoMapping(index) {
      record();
      set((s) => ({ ioMappings: s.ioMappings.filter((_, i) => i !== index) }));
    },
    clearIoMappings() {
      record();
      set({ ioMappings: [] });
    },

    addLog(direction, message) {
      set((s) => ({
        log: [...s.log.slice(-(LOG_LIMIT - 1)), { direction, message, timestamp: Date.now() }],
      }));
    },

    addAiMessage(m) {
      set((s) => ({ aiMessages: [...s.aiMessages.slice(-100), m] }));
    },
    clearAiMessages: () => set({ aiMessages: [] }),

    sendAiErrorFix(d) {
      const s = get();
      const source = s.openFiles[s.activeFileIndex]?.content ?? '';
      const numbered = source
        .split('\n')
        .map((text, i) => `${i + 1}${i + 1 === d.line ? ' >>>' : '   '}: ${text}`);
      const content = [
        'Fix this compile error in my IEC 61131-3 Structured Text program:',
        '',
        `Error: ${d.severity} at line ${d.line}:${d.col} — ${d.message}`,
        '',
        `Current code (line ${d.line} highlighted):`,
        '```st',
        ...numbered,
        '```',
        '',
        'Provide the corrected code in a single ```st code block. Explain what was wrong briefly.',
      ].join('\n');
      get().addAiMessage({ role: 'user', content });
      set({ rightPanelTab: 'ai' });
    },

    sendAiTestGeneration() {
      const s = get();
      const file = s.openFiles[s.activeFileIndex];
      const content = [
        `Generate test scenarios for this IEC 61131-3 Structured Text program "${file?.name ?? 'Unknown'}":`,
        '',
        '```st',
        file?.content ?? '',
        '```',
        '',
        'Create test cases that cover:',
        '1. Normal operation paths',
        '2. Edge cases (boundary values, overflow)',
        '3. Error conditions',
        '4. Timer/counter behavior if applicable',
        '',
        'For each test case provide:',
        '- Description',
        '- Input variable values (initial state)',
        '- Expected output after one scan cycle',
        '- Expected output after N scan cycles (if timer/counter related)',
        '',
        'Format as a structured test plan.',
      ].join('\n');
      get().addAiMessage({ role: 'user', content });
      set({ rightPanelTab: 'ai' });
    },

    addBreakpoint(line) {
      if (get().breakpoints.includes(line)) return;
      record();
      set((s) => ({ breakpoints: [...s.breakpoints, line].sort((a, b) => a - b) }));
      if (localBreakpointsApply()) {
        void sendLocalBreakpoint('set_breakpoint', line).then(async (taken) => {
          if (taken) keepReportedBreakpoints([line], await localBreakpointLines());
        });
      }
    },

    removeBreakpoint(line) {
      record();
      set((s) => ({ breakpoints: s.breakpoints.filter((l) => l !== line) }));
      if (localBreakpointsApply()) void sendLocalBreakpoint('clear_breakpoint', line);
    },

    undo() {
      const snap = undoStack.pop();
      if (!snap) return;
      redoStack.push(snapshotOf(get()));
      applySnapshot(snap);
      set({ canUndo: undoStack.length > 0, canRedo: true });
      void syncLocalBreakpoints();
    },

    redo() {
      const snap = redoStack.pop();
      if (!snap) return;
      undoStack.push(snapshotOf(get()));
      applySnapshot(snap);
      set({ canUndo: true, canRedo: redoStack.length > 0 });
      void syncLocalBreakpoints();
    },

    async compile() {
      flushPendingEdits();
      const s = get();
      const prepared = prepareBuild(s.openFiles, s.activeFileIndex);
      if (!prepared) return false;
      const mainPath = s.openFiles[s.activeFileIndex].path;
      const atZero = (d: { severity: string; message: string; source: string }): Diagnostic => ({
        severity: d.severity,
        message: d.message,
        line: 0,
        col: 0,
        end_line: 0,
        end_col: 0,
        source: d.source,
      });
      const errors = prepared.diagnostics.filter((d) => d.severity === 'error');
      if (errors.length > 0) {
        set({ diagnostics: errors.map(atZero), compiling: false });
        log(`Transpile failed: ${errors.length} errors`);
        return false;
      }
      const warnings = prepared.diagnostics.filter((d) => d.severity === 'warning').map(atZero);
      set({ compiling: true });
      let result: CompileResult;
      try {
        result = await invoke<CompileResult>('compile_source', { ...prepared.request });
      } catch (e) {
        set({ compiling: false });
        log(`Compile error: ${errorText(e)}`);
        return false;
      }
      const compiledVariables: CompiledVariable[] = [];
      if (result.success && result.module) {
        (result.module.variable_slots ?? []).forEach((slot, index) => {
          const name = String(slot[0]);
          if (!name.includes('.') && !name.includes('[')) compiledVariables.push({ name, type_name: '', index });
        });
      }
      set({
        compiling: false,
        lastCompileResult: result,
        diagnostics: [...warnings, ...(result.diagnostics ?? [])],
        compiledVariables,
        ...(result.success ? { buildMainPath: mainPath } : {}),
      });
      if (result.success) {
        log(`Compiled successfully (${result.pou_count} POU, ${result.variable_count} vars)`);
      } else {
        const n = (result.diagnostics ?? []).filter((d) => d.severity === 'error').length;
        log(`Compilation failed (${n} errors)`);
      }
      return result.success;
    },

    async openFile(path) {
      let text: string;
      try {
        text = await invoke<string>('open_file', { path });
      } catch (e) {
        log(`Failed to open ${path}: ${errorText(e)}`);
        return;
      }
      const existing = get().openFiles.findIndex((f) => f.path === path);
      if (existing >= 0) set({ activeFileIndex: existing });
      else addTab(baseName(path), path, text);
    },

    closeFile(index) {
      const closing = get().openFiles[index];
      if (closing?.id) {
        flushPendingEdits(closing.id);
        clearPendingEdit(closing.id);
      }
      set((s) => {
        if (index < 0 || index >= s.openFiles.length) return {};
        const openFiles = s.openFiles.filter((_, i) => i !== index);
        let active = s.activeFileIndex;
        if (active >= openFiles.length) active = Math.max(0, openFiles.length - 1);
        else if (active > index) active -= 1;
        return { openFiles, activeFileIndex: active };
      });
    },

    updateFileContent(index, text) {
      set((s) => {
        if (!s.openFiles[index]) return {};
        return { openFiles: s.openFiles.map((f, i) => (i === index ? { ...f, content: text, modified: true } : f)) };
      });
    },

    async saveFile(index) {
      flushPendingEdits(get().openFiles[index]?.id);
      const file = get().openFiles[index];
      if (!file) return;
      let path = file.path;
      let name = file.name;
      // A new file or an example has only a bare name: writing it would silently replace a file of
      // that name in the back end's working folder, so ask where it goes.
      if (isBarePath(path)) {
        let chosen: string | null;
        try {
          chosen = await saveDialog({ title: 'Save File As', defaultPath: file.name });
        } catch (e) {
          log(`Failed to save ${name}: ${errorText(e)}`);
          return;
        }
        if (!chosen) return;
        path = chosen;
        name = baseName(chosen);
      }
      try {
        await invoke('save_file', { path, content: file.content });
      } catch (e) {
        log(`Failed to save ${name}: ${errorText(e)}`);
        return;
      }
      set((s) => ({
        openFiles: s.openFiles.map((f) =>
          (file.id ? f.id === file.id : f.path === file.path)
            ? { ...f, path, name, modified: f.content !== file.content }
            : f,
        ),
      }));
      log(`Saved ${name}`);
    },

    async newFile(name, kind) {
      let text: string;
      try {
        text = await invoke<string>('new_file', { name, pouType: kind });
      } catch (e) {
        log(`Failed to create file: ${errorText(e)}`);
        return;
      }
      const fileName = withExtension(safeFileName(name), '.st');
      addTab(fileName, fileName, text);
    },

    newFbdFile(name) {
      const n = withExtension(safeFileName(name), '.fbd');
      addTab(n, n, diagramDocument('fbd', n));
    },
    newLdFile(name) {
      const n = withExtension(safeFileName(name), '.ld');
      addTab(n, n, diagramDocument('ld', n));
    },
    newSfcFile(name) {
      const n = withExtension(safeFileName(name), '.sfc');
      addTab(n, n, diagramDocument('sfc', n));
    },

    loadSampleTemplate(t) {
      const n = `${safeFileName(t.name.replace(/\s/g, ''))}.st`;
      addTab(n, n, t.source);
    },
    loadFbdSample(s) {
      const n = `${safeFileName(s.name.replace(/\s/g, ''))}.fbd`;
      addTab(n, n, JSON.stringify(s.program, null, 2));
    },
    loadLdSample(s) {
      const n = `${safeFileName(s.name.replace(/\s/g, ''))}.ld`;
      addTab(n, n, JSON.stringify(s.program, null, 2));
    },
    loadSfcSample(s) {
      const n = `${safeFileName(s.name.replace(/\s/g, ''))}.sfc`;
      addTab(n, n, JSON.stringify(s.program, null, 2));
    },

    async openProjectDir() {
      let folder: string | null;
      try {
        folder = await openDialog({ title: 'Open Project Folder', directory: true });
      } catch (e) {
        log(`Failed to open folder: ${errorText(e)}`);
        return;
      }
      if (!folder) return;
      set({ projectDir: folder });
      log(`Opened project: ${folder}`);
      await get().refreshProjectFiles();
    },

    async refreshProjectFiles() {
      const dir = get().projectDir;
      if (!dir) return;
      try {
        const projectFiles = await invoke<FileEntry[]>('list_project_files', { dir });
        set({ projectFiles });
      } catch (e) {
        log(`Failed to list files: ${errorText(e)}`);
      }
    },

    serializeProject() {
      const s = get();
      const active = s.openFiles[s.activeFileIndex];
      const project: ProjectObject = {
        version: '0.4',
        files: s.openFiles.map((f) => ({
          name: f.name,
          path: f.path,
          content: f.content,
          is_active: !!active && f.path === active.path,
        })),
        io_config: s.ioDriver,
        io_mappings: s.ioMappings,
        scan_cycle_ms: s.scanCycleMs,
        max_cycle_ms: s.maxCycleMs,
        ai_settings: {
          provider: s.aiProvider,
          model: s.aiModel,
          streaming: s.aiStreaming,
          ollama_endpoint: s.ollamaEndpoint,
        },
        watch_list: s.watchedVariables.map((w) => w.name),
        breakpoints: [[active?.name ?? '', [...s.breakpoints]]],
      };
      if (s.targetIp) project.target_ip = s.targetIp;
      if (s.scadaUrl) project.scada_url = s.scadaUrl;
      project.execution_mode = s.executionMode;
      project.target_kind = s.targetKind;
      project.created_at = new Date().toISOString();
      return project;
    },

    deserializeProject(p) {
      const files = Array.isArray(p.files) ? p.files : [];
      const activeIndex = files.findIndex((f) => f.is_active === true);
      const ai = p.ai_settings ?? {};
      const firstBreakpoints = Array.isArray(p.breakpoints) && p.breakpoints[0] ? p.breakpoints[0][1] : [];
      set({
        openFiles: files.map((f) => ({ id: newFileId(), name: f.name, path: f.path, content: f.content, modified: false })),
        activeFileIndex: activeIndex >= 0 ? activeIndex : 0,
        ioDriver: p.io_config ?? null,
        ioMappings: p.io_mappings ?? [],
        compiledVariables: [],
        scanCycleMs: p.scan_cycle_ms || 10,
        maxCycleMs: p.max_cycle_ms || 1000,
        aiProvider: ai.provider || 'claude',
        aiModel: ai.model || DEFAULT_AI_MODEL,
        ollamaEndpoint: ai.ollama_endpoint || DEFAULT_OLLAMA_ENDPOINT,
        aiStreaming: false,
        breakpoints: [...(firstBreakpoints ?? [])].sort((a, b) => a - b),
        targetIp: p.target_ip ?? '',
        scadaUrl: p.scada_url || DEFAULT_SCADA_URL,
        executionMode: 'local',
        targetKind: p.target_kind === 'grpc' ? 'grpc' : 'websocket',
        watchedVariables: [],
        diagnostics: [],
        log: [],
      });
      log(`Loaded project (${files.length} files, v${p.version})`);
    },

    async saveProject() {
      flushPendingEdits();
      const path = get().projectPath;
      if (isBarePath(path)) {
        await get().saveProjectAs();
        return;
      }
      try {
        await saveProjectTo(path!);
        log(`Project saved to ${path}`);
      } catch (e) {
        log(`Failed to save project: ${errorText(e)}`);
      }
    },

    async saveProjectAs() {
      flushPendingEdits();
      let path: string | null;
      try {
        path = await saveDialog({ title: 'Save Project As', filters: PROJECT_FILTERS });
      } catch (e) {
        log(`Failed to save project: ${errorText(e)}`);
        return;
      }
      if (!path) return;
      try {
        await saveProjectTo(path);
        set({ projectPath: path });
        log(`Project saved to ${path}`);
      } catch (e) {
        log(`Failed to save project: ${errorText(e)}`);
      }
    },

    async loadProject() {
      let path: string | null;
      try {
        path = await openDialog({ title: 'Open Project', filters: PROJECT_FILTERS });
      } catch (e) {
        log(`Failed to load project: ${errorText(e)}`);
        return;
      }
      if (!path) return;
      try {
        const project = await invoke<ProjectObject>('load_project', { path });
        get().deserializeProject(project);
        set({ projectPath: path });
      } catch (e) {
        log(`Failed to load project: ${errorText(e)}`);
      }
    },
  };
});

/** Clears the undo history (tests start from a clean store). */
export function resetUndoHistory() {
  undoStack.length = 0;
  redoStack.length = 0;
}

/** The rows of a watch update, or null for a payload that is none; odd fields are read as text. */
export function watchRowsOf(payload: unknown): WatchedVariable[] | null {
  if (!Array.isArray(payload)) return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v));
  return payload
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as { name?: unknown }).name === 'string')
    .map((r) => ({
      name: r.name as string,
      value: r.value,
      display_value: text(r.display_value),
      type_name: text(r.type_name),
      quality: text(r.quality),
    }));
}

let subscribed = false;

/** Subscribes once to the back end's runtime events. */
export function subscribeBackendEvents() {
  if (subscribed) return;
  subscribed = true;
  void listen<unknown>('watch-update', (payload) => {
    const rows = watchRowsOf(payload);
    if (rows) useIdeStore.setState({ watchedVariables: rows });
  });
  void listen<RuntimeStatus>('runtime-state', (p) => {
    // A payload without a state word is no report.
    if (!p || typeof p !== 'object' || typeof p.state !== 'string') return;
    if (p.state === 'running' && staleRunReports) return;
    staleRunReports = false;
    const figure = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
    useIdeStore.setState({
      runtimeState: p.state,
      cycleCount: figure(p.cycle_count),
      lastCycleMs: figure(p.last_cycle_ms),
      avgCycleMs: figure(p.avg_cycle_ms),
      cycleHistory: Array.isArray(p.cycle_history) ? p.cycle_history.map(figure) : [],
      ...(p.state === 'stopped' ? { simulationInputs: {} } : {}),
      // A run that ended leaves no execution marker behind.
      ...(p.state === 'stopped' || p.state === 'error' ? NOT_PAUSED : {}),
    });
    if (p.state === 'error' && p.error_message) useIdeStore.getState().addLog('system', `Runtime error: ${p.error_message}`);
  });
}
