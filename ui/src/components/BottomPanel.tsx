import { useIdeStore } from '../store/ideStore';
import { SimulationPanel } from './SimulationPanel';
import { CycleHistogram, TimingChart } from './TimingChart';

const TABS: [string, string][] = [
  ['diagnostics', 'Diagnostics'],
  ['log', 'Runtime Log'],
  ['output', 'Output'],
  ['timing', 'Timing'],
  ['histogram', 'Histogram'],
  ['search', 'Search'],
  ['simulation', 'Simulation'],
];

function gotoLine(line: number) {
  window.dispatchEvent(new CustomEvent('editor-goto', { detail: { line } }));
}

function Diagnostics() {
  const diagnostics = useIdeStore((s) => s.diagnostics);
  const sendAiErrorFix = useIdeStore((s) => s.sendAiErrorFix);
  if (diagnostics.length === 0) return <div style={{ color: 'var(--text-muted)' }}>No diagnostics</div>;
  return (
    <div data-testid="diagnostics-list">
      {diagnostics.map((d, i) => {
        const clickable = d.line > 0;
        const mark = d.severity === 'error' ? '!' : d.severity === 'warning' ? '?' : 'i';
        return (
          <div
            key={i}
            className="diagnostic-item"
            onClick={clickable ? () => gotoLine(d.line) : undefined}
            style={clickable ? undefined : { cursor: 'default' }}
          >
            <span className={`severity ${d.severity}`}>{mark}</span>
            <span className="location">
              {d.line}:{d.col}
            </span>
            <span style={{ flex: 1 }}>{d.message}</span>
            <button
              className="io-btn"
              title="Ask AI to fix this error"
              onClick={(e) => {
                e.stopPropagation();
                sendAiErrorFix(d);
              }}
            >
              Fix
            </button>
          </div>
        );
      })}
    </div>
  );
}

function Log() {
  const log = useIdeStore((s) => s.log);
  if (log.length === 0) return <div style={{ color: 'var(--text-muted)' }}>No log entries</div>;
  return (
    <div data-testid="runtime-log">
      {log.map((e, i) => (
        <div key={i} className="log-line">
          <span style={{ color: 'var(--accent)' }}>[{e.direction}]</span> {e.message}
        </div>
      ))}
    </div>
  );
}

function Output() {
  const result = useIdeStore((s) => s.lastCompileResult);
  const runtimeState = useIdeStore((s) => s.runtimeState);
  let head: React.ReactNode;
  if (!result) head = <div style={{ color: 'var(--text-muted)' }}>Build output will appear here</div>;
  else if (result.success)
    head = (
      <div style={{ color: 'var(--accent)' }}>
        Build successful: {result.pou_count} POU, {result.variable_count} variables
      </div>
    );
  else
    head = (
      <div style={{ color: 'var(--danger)' }}>
        Build failed: {result.diagnostics.filter((d) => d.severity === 'error').length} errors
      </div>
    );
  let tail: string | null = null;
  if (runtimeState === 'error') tail = 'Runtime error — check the Runtime Log tab for details';
  else if (runtimeState === 'running') tail = 'Runtime is running. Watch variables update in the Watch Table.';
  else if (runtimeState === 'stopped' && result?.success) tail = 'Ready. Press Run to start the softPLC runtime.';
  return (
    <div>
      {head}
      {tail && <div style={{ color: 'var(--text-muted)', marginTop: 6 }}>{tail}</div>}
    </div>
  );
}

export function BottomPanel({ height }: { height: number }) {
  const bottomTab = useIdeStore((s) => s.bottomTab);
  const setBottomTab = useIdeStore((s) => s.setBottomTab);
  const diagnostics = useIdeStore((s) => s.diagnostics);
  const hasError = diagnostics.some((d) => d.severity === 'error');
  return (
    <div className="bottom-panel" style={{ height }}>
      <div className="bottom-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            aria-selected={bottomTab === id}
            className={`bottom-tab${bottomTab === id ? ' active' : ''}`}
            onClick={() => setBottomTab(id)}
          >
            {label}
            {id === 'diagnostics' && diagnostics.length > 0 && (
              <span style={{ color: hasError ? 'var(--danger)' : '#f59e0b', marginLeft: 4 }}>
                ({diagnostics.length})
              </span>
            )}
          </button>
        ))}
      </div>
      <div className="bottom-content">
        {bottomTab === 'diagnostics' && <Diagnostics />}
        {bottomTab === 'log' && <Log />}
        {bottomTab === 'output' && <Output />}
        {bottomTab === 'timing' && <TimingChart />}
        {bottomTab === 'histogram' && <CycleHistogram />}
        {bottomTab === 'simulation' && <SimulationPanel />}
        {!['diagnostics', 'log', 'output', 'timing', 'histogram', 'simulation'].includes(bottomTab) && (
          <div style={{ color: 'var(--text-muted)' }}>Not available yet</div>
        )}
      </div>
    </div>
  );
}
