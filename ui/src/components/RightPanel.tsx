import { useIdeStore } from '../store/ideStore';
import { AiChatPanel } from './AiChatPanel';
import { CrossReferencePanel } from './CrossReferencePanel';
import { TargetPanel } from './TargetPanel';

const TABS: [string, string][] = [
  ['watch', 'Watch'],
  ['io', 'I/O'],
  ['target', 'Target'],
  ['ai', 'AI'],
  ['refs', 'Refs'],
];

const HEADERS: Record<string, string> = {
  io: 'I/O Driver',
  target: 'Target Device',
  ai: 'AI Assistant',
  refs: 'Cross-Reference',
};

function fmt(n: number | null, digits = 2): string {
  return n === null || n === undefined || !Number.isFinite(n) ? '—' : n.toFixed(digits);
}

function WatchTab() {
  const runtimeState = useIdeStore((s) => s.runtimeState);
  const cycleCount = useIdeStore((s) => s.cycleCount);
  const lastCycleMs = useIdeStore((s) => s.lastCycleMs);
  const avgCycleMs = useIdeStore((s) => s.avgCycleMs);
  const watched = useIdeStore((s) => s.watchedVariables);
  return (
    <>
      <div className="sidebar-header">Runtime</div>
      <dl className="runtime-stats" data-testid="runtime-stats">
        <dt>State</dt>
        <dd data-testid="runtime-state">{runtimeState}</dd>
        <dt>Cycles</dt>
        <dd data-testid="cycle-count">{cycleCount ?? '—'}</dd>
        <dt>Last</dt>
        <dd>{fmt(lastCycleMs, 3)} ms</dd>
        <dt>Average</dt>
        <dd>{fmt(avgCycleMs, 3)} ms</dd>
      </dl>
      <div className="sidebar-header">Watch Table</div>
      <div style={{ overflowY: 'auto', flex: 1 }}>
        {watched.length === 0 ? (
          <div className="panel-note">Run or single-scan a built program to see its variables</div>
        ) : (
          <table className="watch-table" data-testid="watch-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Value</th>
                <th>Type</th>
              </tr>
            </thead>
            <tbody>
              {watched.map((w) => (
                <tr key={w.name} data-name={w.name}>
                  <td className="mono">{w.name}</td>
                  <td className="mono watch-value" style={w.quality === 'forced' ? { color: 'var(--warn)' } : undefined}>
                    {w.display_value}
                  </td>
                  <td style={{ color: 'var(--text-muted)' }}>{w.type_name}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </>
  );
}

export function RightPanel() {
  const tab = useIdeStore((s) => s.rightPanelTab);
  const setTab = useIdeStore((s) => s.setRightPanelTab);
  return (
    <>
      <div className="right-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            aria-selected={tab === id}
            className={`right-tab${tab === id ? ' active' : ''}`}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'watch' ? (
        <WatchTab />
      ) : tab === 'target' || tab === 'ai' || tab === 'refs' ? (
        <>
          <div className="sidebar-header">{HEADERS[tab]}</div>
          {tab === 'target' && <TargetPanel />}
          {tab === 'ai' && <AiChatPanel />}
          {tab === 'refs' && <CrossReferencePanel />}
        </>
      ) : (
        <>
          <div className="sidebar-header">{HEADERS[tab] ?? tab}</div>
          <div className="panel-note">Not available yet</div>
        </>
      )}
    </>
  );
}
