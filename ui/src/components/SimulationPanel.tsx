import { useMemo } from 'react';
import { useIdeStore } from '../store/ideStore';
import type { WatchedVariable } from '../store/types';
import { isOn, simulationColumns, type SimGroup } from './simulation';

const GREEN = '#10b981';
const AMBER = '#f59e0b';
const muted = 'var(--text-muted)';

const Forced = () => <span style={{ color: AMBER, fontSize: 9, fontWeight: 600 }}>FORCED</span>;

function Groups({ groups, row }: { groups: SimGroup[]; row: (name: string) => React.ReactNode }) {
  return (
    <>
      {groups.map((g) => (
        <div key={g.prefix} style={{ marginBottom: 12 }} data-group={g.title}>
          <div style={{ textTransform: 'uppercase', fontSize: 10, fontWeight: 700, color: muted, marginBottom: 4 }}>
            {g.title} ({g.names.length})
          </div>
          {g.names.map((n) => (
            <div key={n} data-name={n} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '2px 0' }}>
              {row(n)}
            </div>
          ))}
        </div>
      ))}
    </>
  );
}

export function SimulationPanel() {
  const runtimeState = useIdeStore((s) => s.runtimeState);
  const compiled = useIdeStore((s) => s.compiledVariables);
  const watched = useIdeStore((s) => s.watchedVariables);
  const inputs = useIdeStore((s) => s.simulationInputs);
  const toggle = useIdeStore((s) => s.toggleSimulationInput);
  const reset = useIdeStore((s) => s.resetSimulationInputs);
  const columns = useMemo(() => simulationColumns(compiled.map((v) => v.name)), [compiled]);
  const byName = useMemo(() => {
    const m = new Map<string, WatchedVariable>();
    for (const w of watched) if (!m.has(w.name)) m.set(w.name, w);
    return m;
  }, [watched]);

  if (runtimeState === 'stopped') return <div style={{ color: muted }}>Compile and run the program to enable simulation.</div>;
  if (compiled.length === 0) return <div style={{ color: muted }}>No compiled variables. Compile the program first.</div>;

  const held = Object.keys(inputs).length;
  const display = (n: string) => byName.get(n)?.display_value ?? '—';
  const forced = (n: string) => byName.get(n)?.quality === 'forced';
  const isBool = (n: string) => {
    const w = byName.get(n);
    return w ? w.type_name === 'BOOL' : compiled.find((v) => v.name === n)?.type_name === 'BOOL';
  };

  const inputRow = (n: string) => {
    const mine = !!inputs[n];
    const on = mine || isOn(byName.get(n));
    return (
      <>
        <button
          role="switch"
          aria-checked={on}
          aria-label={n}
          title={mine ? 'Forced — click to unforce' : 'Click to force toggle'}
          onClick={() => void toggle(n)}
          style={{
            width: 32,
            height: 18,
            borderRadius: 9,
            position: 'relative',
            background: on ? 'var(--accent)' : 'var(--border)',
            transition: 'background .15s',
            flexShrink: 0,
          }}
        >
          <span
            style={{
              position: 'absolute',
              top: 2,
              left: on ? 16 : 2,
              width: 14,
              height: 14,
              borderRadius: '50%',
              background: '#fff',
              transition: 'left .15s',
            }}
          />
        </button>
        <span style={{ color: mine ? 'var(--accent)' : muted }}>{n}</span>
        <span className="sim-state" style={{ color: on ? GREEN : muted }}>
          {on ? 'ON' : 'OFF'}
        </span>
        {mine && <Forced />}
      </>
    );
  };

  const lamp = (on: boolean, size: number) => (
    <span
      className={`sim-lamp${on ? ' on' : ''}`}
      style={{
        width: size,
        height: size,
        borderRadius: 3,
        flexShrink: 0,
        background: on ? GREEN : 'var(--border)',
        boxShadow: on ? '0 0 6px #10b98180' : undefined,
      }}
    />
  );

  const outputRow = (n: string) => {
    const on = isOn(byName.get(n));
    return (
      <>
        {lamp(on, 14)}
        <span style={{ color: muted }}>{n}</span>
        <span className="sim-value" style={{ color: on ? GREEN : muted }}>
          {display(n)}
        </span>
        {forced(n) && <Forced />}
      </>
    );
  };

  const internalRow = (n: string) => (
    <>
      {isBool(n) && lamp(isOn(byName.get(n)), 10)}
      <span style={{ color: muted }}>{n}</span>
      <span className="sim-value" style={{ color: 'var(--text)' }}>
        {display(n)}
      </span>
      {forced(n) && <Forced />}
    </>
  );

  const column = (title: string, color: string, extra: React.ReactNode, body: React.ReactNode) => (
    <div style={{ flex: 1, minWidth: 0 }} data-column={title}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginBottom: 8 }}>
        <span style={{ color, fontWeight: 600 }}>{title}</span>
        {extra}
      </div>
      {body}
    </div>
  );

  return (
    <div className="mono" style={{ display: 'flex', gap: 24 }} data-testid="simulation-panel">
      {column(
        'Inputs (Toggle)',
        'var(--accent)',
        held > 0 && (
          <button className="toolbar-btn" onClick={reset}>
            Reset All ({held})
          </button>
        ),
        columns.inputs.length === 0 ? <div style={{ color: muted }}>No X* input variables</div> : <Groups groups={columns.inputs} row={inputRow} />,
      )}
      {column(
        'Outputs (Monitor)',
        GREEN,
        null,
        columns.outputs.length === 0 ? <div style={{ color: muted }}>No Y* output variables</div> : <Groups groups={columns.outputs} row={outputRow} />,
      )}
      {column(
        'Internal Variables',
        muted,
        null,
        columns.internals.length === 0 ? (
          <div style={{ color: muted }}>No internal variables</div>
        ) : (
          <Groups groups={columns.internals} row={internalRow} />
        ),
      )}
    </div>
  );
}
