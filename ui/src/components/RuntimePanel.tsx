import { memo, useEffect, useState } from 'react';
import { useIdeStore } from '../store/ideStore';
import { cycleBars, fixed2, settingOnLeave, settingWhileTyping, type History } from './charts';

const TONE: Record<string, string> = { danger: 'var(--danger)', accent: 'var(--accent)', border: 'var(--border)' };

export const CycleBars = memo(function CycleBars({ history, watchdog }: { history: History; watchdog: number }) {
  const bars = cycleBars(history, watchdog);
  if (bars.length === 0) return null;
  return (
    <div style={{ margin: '6px 0' }}>
      <div style={{ fontSize: 10, color: 'var(--text-muted)', marginBottom: 2 }}>Cycle Time (ms)</div>
      <div
        data-testid="cycle-bars"
        style={{
          contain: 'strict',
          height: 40,
          background: 'var(--surface)',
          borderRadius: 4,
          padding: '2px 0',
          display: 'flex',
          alignItems: 'flex-end',
          gap: 1,
        }}
      >
        {bars.map((b, i) => (
          <div
            key={i}
            title={`${b.value.toFixed(2)}ms`}
            style={{ width: 4, height: b.height, background: TONE[b.tone], transition: 'height .05s' }}
          />
        ))}
      </div>
    </div>
  );
});

/** A number setting typed as text: whole numbers in range pass at once, leaving the field settles it. */
function SettingField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  disabled: boolean;
  onSet: (n: number) => void;
}) {
  const { value, min, max, onSet } = props;
  const [text, setText] = useState(String(value));
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (!focused) setText(String(value));
  }, [value, focused]);
  return (
    <label style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
      {props.label}
      <input
        type="number"
        className="scan-cycle-input"
        aria-label={props.label.replace(':', '')}
        min={min}
        max={max}
        step={1}
        value={text}
        disabled={props.disabled}
        onFocus={() => setFocused(true)}
        onChange={(e) => {
          setText(e.target.value);
          const n = settingWhileTyping(e.target.value, min, max);
          if (n !== null && n !== value) onSet(n);
        }}
        onBlur={() => {
          setFocused(false);
          const n = settingOnLeave(text, min, max, value);
          if (n !== value) onSet(n);
          setText(String(n));
        }}
      />
      ms
    </label>
  );
}

export function RuntimePanel() {
  const runtimeState = useIdeStore((s) => s.runtimeState);
  const cycleCount = useIdeStore((s) => s.cycleCount);
  const lastCycleMs = useIdeStore((s) => s.lastCycleMs);
  const avgCycleMs = useIdeStore((s) => s.avgCycleMs);
  const history = useIdeStore((s) => s.cycleHistory);
  const scanCycleMs = useIdeStore((s) => s.scanCycleMs);
  const maxCycleMs = useIdeStore((s) => s.maxCycleMs);
  const setScanCycle = useIdeStore((s) => s.setScanCycle);
  const setMaxCycle = useIdeStore((s) => s.setMaxCycle);
  const running = runtimeState === 'running';
  const stateColor = running ? 'var(--accent)' : runtimeState === 'error' ? 'var(--danger)' : 'var(--text)';
  return (
    <div style={{ padding: '8px 12px', fontSize: 12, display: 'flex', flexDirection: 'column', gap: 4, contain: 'content' }} className="live-panel" data-testid="runtime-panel">
      <div>
        State:{' '}
        <b data-testid="runtime-state" style={{ color: stateColor }}>
          {runtimeState.toUpperCase()}
        </b>
      </div>
      <div>
        Cycles: <span className="mono" data-testid="cycle-count">{cycleCount ?? '—'}</span>
      </div>
      {(cycleCount ?? 0) > 0 && (
        <div style={{ color: 'var(--text-muted)' }} data-testid="cycle-times">
          Last: {fixed2(lastCycleMs)}ms | Avg: {fixed2(avgCycleMs)}ms
        </div>
      )}
      <CycleBars history={history} watchdog={maxCycleMs} />
      <SettingField label="Scan:" value={scanCycleMs} min={1} max={60000} disabled={running} onSet={setScanCycle} />
      <SettingField label="Watchdog:" value={maxCycleMs} min={10} max={60000} disabled={running} onSet={setMaxCycle} />
    </div>
  );
}
