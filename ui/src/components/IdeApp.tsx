import { useCallback, useEffect, useRef, useState } from 'react';
import { checkUpdate, downloadAndInstallUpdate, invoke, listen, relaunch } from '../bridge';
import { StEditor } from '../editor/StEditor';
import { useIdeStore } from '../store/ideStore';
import type { DebugPosition, SampleTemplate } from '../store/types';
import { BottomPanel } from './BottomPanel';
import { ExamplesDialog, NewFileDialog } from './Dialogs';
import { FbdEditor } from '../diagrams/fbd/FbdEditor';
import { LadderEditor } from '../diagrams/ld/LadderEditor';
import { SfcEditor } from '../diagrams/sfc/SfcEditor';
import { ProjectSidebar } from './ProjectSidebar';
import { RightPanel } from './RightPanel';
import { shortcutFor, withShortcut } from './shortcuts';
import { ToolbarIcon, type ToolbarIconName } from './ToolbarIcons';

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** A compact toolbar button: an icon, with its action as accessible name and tooltip. */
function IconButton({ icon, label, tip, disabled, onClick }: {
  icon: ToolbarIconName;
  label: string;
  tip?: string;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button className="toolbar-btn icon-btn" title={tip ?? label} aria-label={label} disabled={disabled} onClick={onClick}>
      <ToolbarIcon name={icon} />
    </button>
  );
}

async function continueCommand() {
  // The run leaves the line now. When it goes on running, the next stop arrives as
  // "breakpoint-hit", possibly before this reply, so only a reply that stopped again says where.
  useIdeStore.getState().setDebugState('stopped');
  useIdeStore.getState().setCurrentExecutionLine(null);
  try {
    const pos = await invoke<DebugPosition>('continue_execution');
    const s = useIdeStore.getState();
    if (pos.state === 'paused') {
      if (pos.current_line) s.setCurrentExecutionLine(pos.current_line);
      s.setDebugState('paused');
    }
  } catch (e) {
    console.error('continue:', e);
  }
}

async function stepCommand() {
  try {
    const pos = await invoke<DebugPosition>('step_instruction');
    const s = useIdeStore.getState();
    if (pos.current_line) s.setCurrentExecutionLine(pos.current_line);
    s.setDebugState('paused');
  } catch (e) {
    console.error('step:', e);
  }
}

function ResizeHandle({ axis, onDrag }: { axis: 'x' | 'y'; onDrag: (delta: number) => void }) {
  const [dragging, setDragging] = useState(false);
  const onMouseDown = (e: React.MouseEvent) => {
    e.preventDefault();
    let last = axis === 'x' ? e.clientX : e.clientY;
    setDragging(true);
    document.body.style.cursor = axis === 'x' ? 'col-resize' : 'row-resize';
    document.body.style.userSelect = 'none';
    const move = (ev: MouseEvent) => {
      const now = axis === 'x' ? ev.clientX : ev.clientY;
      onDrag(now - last);
      last = now;
    };
    const up = () => {
      setDragging(false);
      document.body.style.cursor = '';
      document.body.style.userSelect = '';
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };
  return (
    <div
      className={`resize-handle resize-handle-${axis}${dragging ? ' dragging' : ''}`}
      onMouseDown={onMouseDown}
      role="separator"
      aria-orientation={axis === 'x' ? 'vertical' : 'horizontal'}
    />
  );
}

function EditorArea() {
  const openFiles = useIdeStore((s) => s.openFiles);
  const activeFileIndex = useIdeStore((s) => s.activeFileIndex);
  const setActiveFile = useIdeStore((s) => s.setActiveFile);
  const closeFile = useIdeStore((s) => s.closeFile);
  const updateFileContent = useIdeStore((s) => s.updateFileContent);
  const active = openFiles[activeFileIndex];
  const activeId = active ? (active.id ?? `${active.path}#${activeFileIndex}`) : '';
  // An editor writes into its own file, found by id when the write lands: the tab may have moved, or
  // another tab may be active by then.
  const onChange = useCallback(
    (text: string) => {
      const s = useIdeStore.getState();
      const index = s.openFiles.findIndex((f, i) => (f.id ?? `${f.path}#${i}`) === activeId);
      if (index >= 0) updateFileContent(index, text);
    },
    [updateFileContent, activeId],
  );
  const kind = active ? (/\.(sfc|ld|fbd)$/.exec(active.path)?.[1] ?? 'st') : null;
  return (
    <div className="editor-area">
      <div className="editor-tabs" role="tablist">
        {openFiles.map((f, i) => (
          <div
            key={f.id ?? `${f.path}-${i}`}
            role="tab"
            aria-selected={i === activeFileIndex}
            className={`editor-tab${i === activeFileIndex ? ' active' : ''}`}
            onClick={() => setActiveFile(i)}
          >
            {f.modified && <span className="dot" />}
            <span>{f.name}</span>
            <button
              className="close-btn"
              aria-label={`Close ${f.name}`}
              onClick={(e) => {
                e.stopPropagation();
                closeFile(i);
              }}
            >
              x
            </button>
          </div>
        ))}
      </div>
      <div className="editor-container">
        {!active ? (
          <div className="placeholder-editor">Open or create a file to start coding</div>
        ) : kind === 'fbd' ? (
          <FbdEditor key={activeId} fileId={activeId} value={active.content} onChange={onChange} />
        ) : kind === 'ld' ? (
          <LadderEditor key={activeId} fileId={activeId} value={active.content} onChange={onChange} />
        ) : kind === 'sfc' ? (
          <SfcEditor key={activeId} fileId={activeId} value={active.content} onChange={onChange} />
        ) : (
          <StEditor key={activeId} value={active.content} onChange={onChange} />
        )}
      </div>
    </div>
  );
}

export function IdeApp() {
  const theme = useIdeStore((s) => s.theme);
  const compiling = useIdeStore((s) => s.compiling);
  const lastCompileResult = useIdeStore((s) => s.lastCompileResult);
  const runtimeState = useIdeStore((s) => s.runtimeState);
  const debugState = useIdeStore((s) => s.debugState);
  const currentExecutionLine = useIdeStore((s) => s.currentExecutionLine);
  const canUndo = useIdeStore((s) => s.canUndo);
  const canRedo = useIdeStore((s) => s.canRedo);
  const store = useIdeStore.getState();

  const [templates, setTemplates] = useState<SampleTemplate[]>([]);
  const [examplesOpen, setExamplesOpen] = useState(false);
  const [newFileOpen, setNewFileOpen] = useState(false);
  const [leftWidth, setLeftWidth] = useState(220);
  const [rightWidth, setRightWidth] = useState(280);
  const [bottomHeight, setBottomHeight] = useState(200);
  const [updateVersion, setUpdateVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const dialogs = useRef({ newFileOpen, examplesOpen });
  dialogs.current = { newFileOpen, examplesOpen };

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
  }, [theme]);

  useEffect(() => {
    let alive = true;
    invoke<SampleTemplate[]>('get_sample_templates')
      .then((t) => alive && setTemplates(Array.isArray(t) ? t : []))
      .catch(() => undefined);
    const unsubs: Promise<() => void>[] = [];
    unsubs.push(
      listen<DebugPosition>('breakpoint-hit', (pos) => {
        const s = useIdeStore.getState();
        if (pos?.current_line) s.setCurrentExecutionLine(pos.current_line);
        s.setDebugState('paused');
        if (pos?.current_line)
          window.dispatchEvent(new CustomEvent('editor-goto', { detail: { line: pos.current_line } }));
      }),
    );
    unsubs.push(
      listen<string>('deep-link', (payload) => {
        let url: URL;
        try {
          url = new URL(String(payload));
        } catch {
          return;
        }
        const s = useIdeStore.getState();
        const scada = url.searchParams.get('scada');
        const device = url.searchParams.get('device');
        const ip = url.searchParams.get('ip');
        if (scada) s.setScadaUrl(scada);
        if (ip) s.setTargetIp(ip);
        if (scada && ip) s.addLog('system', `Deep link: connecting to ${scada}, device ${device || ip}`);
      }),
    );

    const onKey = (e: KeyboardEvent) => {
      const s = useIdeStore.getState();
      const action = shortcutFor(e, s.openFiles[s.activeFileIndex]?.name);
      if (!action) return;
      if (action === 'escape') {
        if (dialogs.current.newFileOpen) setNewFileOpen(false);
        else if (dialogs.current.examplesOpen) setExamplesOpen(false);
        return;
      }
      e.preventDefault();
      switch (action) {
        case 'saveFile':
          void s.saveFile(s.activeFileIndex);
          break;
        case 'compile':
          void s.compile();
          break;
        case 'aiPanel':
          s.setRightPanelTab('ai');
          break;
        case 'saveProject':
          void s.saveProject();
          break;
        case 'search':
          s.setBottomTab('search');
          break;
        case 'undo':
          s.undo();
          break;
        case 'redo':
          s.redo();
          break;
        case 'continue':
          void continueCommand();
          break;
        case 'stepInto':
          void stepCommand();
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      window.removeEventListener('keydown', onKey);
      for (const u of unsubs) void u.then((f) => f());
    };
  }, []);

  // A refused update (bad signature, redirect, malformed description...) is one log line.
  const checkForUpdate = async () => {
    try {
      const info = await checkUpdate();
      if (info?.available && info.version) setUpdateVersion(info.version);
      else {
        setUpdateVersion(null);
        store.addLog('system', 'No update available');
      }
    } catch (e) {
      setUpdateVersion(null);
      store.addLog('system', errorText(e));
    }
  };

  const installUpdate = async () => {
    setInstalling(true);
    try {
      const info = await checkUpdate();
      if (info?.available) {
        await downloadAndInstallUpdate();
        store.addLog('system', `Update ${info.version ?? ''} installed, restarting`.replace('  ', ' '));
        await relaunch();
      } else {
        setUpdateVersion(null);
      }
    } catch (e) {
      store.addLog('system', errorText(e));
    } finally {
      setInstalling(false);
    }
  };

  const canRun = !!lastCompileResult?.success;
  const hasActiveFile = useIdeStore((s) => s.openFiles.length > 0);

  return (
    <div className="app-layout">
      <div className="toolbar" role="toolbar" aria-label="Main toolbar">
        <span className="toolbar-title">Brannox PLC</span>
        <button
          className="toolbar-btn icon-btn theme-toggle"
          title="Toggle theme"
          aria-label="Toggle theme"
          onClick={() => store.setTheme(theme === 'dark' ? 'light' : 'dark')}
        >
          {theme === 'dark' ? '☀' : '☽'}
        </button>
        <span className="toolbar-group">
          <IconButton icon="folder" label="Open Folder" onClick={() => void store.openProjectDir()} />
          <IconButton icon="newFile" label="New File" onClick={() => setNewFileOpen(true)} />
          <IconButton icon="examples" label="Examples" onClick={() => setExamplesOpen((v) => !v)} />
          <IconButton
            icon="saveFile"
            label="Save File"
            tip={withShortcut('Save File', 'Mod+S')}
            disabled={!hasActiveFile}
            onClick={() => void store.saveFile(store.activeFileIndex)}
          />
          <IconButton
            icon="saveProject"
            label="Save Project"
            tip={withShortcut('Save Project', 'Mod+Shift+S')}
            onClick={() => void store.saveProject()}
          />
          <IconButton icon="openProject" label="Open Project" onClick={() => void store.loadProject()} />
        </span>
        <span className="toolbar-divider" />
        <span className="toolbar-group">
          <IconButton icon="undo" label="Undo" tip={withShortcut('Undo', 'Mod+Z')} disabled={!canUndo} onClick={() => store.undo()} />
          <IconButton
            icon="redo"
            label="Redo"
            tip={withShortcut('Redo', 'Mod+Shift+Z')}
            disabled={!canRedo}
            onClick={() => store.redo()}
          />
        </span>
        <span className="toolbar-divider" />
        <button
          className="toolbar-btn primary"
          title={withShortcut('Build', 'Mod+B')}
          disabled={compiling}
          onClick={() => void store.compile()}
        >
          {compiling ? 'Compiling...' : 'Build'}
        </button>
        <button
          className="toolbar-btn"
          title="AI: Generate test scenarios for current POU"
          onClick={() => store.sendAiTestGeneration()}
        >
          Test Gen
        </button>
        {runtimeState === 'running' || runtimeState === 'paused' ? (
          <button className="toolbar-btn danger run-toggle" onClick={() => void store.plcStop()}>
            Stop
          </button>
        ) : (
          <button className="toolbar-btn primary run-toggle" disabled={!canRun} onClick={() => void store.plcRun()}>
            Run
          </button>
        )}
        <button className="toolbar-btn" onClick={() => void store.plcStep()}>
          Single Scan
        </button>
        <span className="toolbar-divider" />
        <span className="toolbar-group">
          <IconButton icon="continue" label="Continue" tip="Continue (F5)" onClick={() => void continueCommand()} />
          <IconButton icon="stepInto" label="Step Into" tip="Step Into (F11)" onClick={() => void stepCommand()} />
        </span>
        {debugState === 'paused' && currentExecutionLine ? (
          <span className="debug-info">Paused at line {currentExecutionLine}</span>
        ) : null}
        <span className="toolbar-spacer" />
        {updateVersion && (
          <button
            className="toolbar-btn update-btn"
            disabled={installing}
            onClick={() => void installUpdate()}
          >
            {installing ? 'Installing...' : `Update to ${updateVersion}`}
          </button>
        )}
        <IconButton icon="update" label="Check Updates" tip="Check for updates" onClick={() => void checkForUpdate()} />
        <span className="runtime-indicator" data-testid="runtime-indicator">
          <span className={`runtime-led ${runtimeState}`} />
          {runtimeState.toUpperCase()}
        </span>
      </div>

      <div className="main-content">
        <div className="sidebar-left" style={{ width: leftWidth }}>
          <ProjectSidebar />
        </div>
        <ResizeHandle axis="x" onDrag={(d) => setLeftWidth((w) => clamp(w + d, 140, 500))} />
        <EditorArea />
        <ResizeHandle axis="x" onDrag={(d) => setRightWidth((w) => clamp(w - d, 180, 500))} />
        <div className="sidebar-right" style={{ width: rightWidth }}>
          <RightPanel />
        </div>
      </div>
      <ResizeHandle axis="y" onDrag={(d) => setBottomHeight((h) => clamp(h - d, 100, 500))} />
      <BottomPanel height={bottomHeight} />

      {newFileOpen && <NewFileDialog onClose={() => setNewFileOpen(false)} />}
      {examplesOpen && <ExamplesDialog templates={templates} onClose={() => setExamplesOpen(false)} />}
    </div>
  );
}
