import { memo, useMemo, useState } from 'react';
import { useIdeStore } from '../store/ideStore';
import {
  LEFT,
  PLOT_W,
  TIMING_PLOT_H,
  TOP,
  VIEW_H,
  VIEW_W,
  fixed2,
  histogramBins,
  histogramStats,
  hoverBox,
  hoverIndex,
  largest,
  timingGeometry,
  type History,
} from './charts';

const muted = 'var(--text-muted)';

function Stat({ label, value, color }: { label: string; value: string; color?: string }) {
  return (
    <span>
      {label}
      <b className="cycle-stat" style={color ? { color } : undefined}>
        {value}
      </b>
    </span>
  );
}

const TimingDrawing = memo(function TimingDrawing({ history, watchdog }: { history: History; watchdog: number }) {
  const g = useMemo(() => timingGeometry(history, watchdog), [history, watchdog]);
  const [hovered, setHovered] = useState<number | null>(null);
  const point = hovered !== null ? g.points[hovered] : null;
  const box = point ? hoverBox(point) : null;
  const empty = history.length === 0;
  return (
    <svg className="cycle-graph-svg" viewBox={`0 0 ${VIEW_W} ${VIEW_H}`} preserveAspectRatio="xMidYMid meet" data-testid="timing-svg">
      {g.grid.map((line, k) => (
        <g key={k}>
          <line x1={LEFT} x2={LEFT + PLOT_W} y1={line.y} y2={line.y} stroke="var(--border)" strokeWidth={0.5} strokeDasharray="3 2" />
          <text x={38} y={line.y + 3} textAnchor="end" fontSize={9} fill={muted} className="grid-label">
            {line.label}
          </text>
        </g>
      ))}
      <text x={10} y={74} textAnchor="middle" fontSize={8} fill={muted} transform="rotate(-90 10 74)">
        ms
      </text>
      {!empty && (
        <g className="watchdog-line">
          <line
            x1={LEFT}
            x2={LEFT + PLOT_W}
            y1={g.watchdogY}
            y2={g.watchdogY}
            stroke="var(--danger)"
            strokeWidth={1}
            strokeDasharray="6 3"
            opacity={0.7}
          />
          <text x={584} y={g.watchdogY - 4} textAnchor="end" fontSize={8} fill="var(--danger)" opacity={0.8}>
            watchdog {watchdog}ms
          </text>
        </g>
      )}
      {g.area && <path className="timing-area" d={g.area} fill="var(--accent)" opacity={0.1} />}
      {g.line && <path className="timing-line" d={g.line} fill="none" stroke="var(--accent)" strokeWidth={1.5} />}
      <rect
        className="timing-hover"
        x={LEFT}
        y={TOP}
        width={PLOT_W}
        height={TIMING_PLOT_H}
        fill="transparent"
        onMouseMove={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setHovered(hoverIndex(history, r.width > 0 ? (e.clientX - r.left) / r.width : NaN));
        }}
        onMouseLeave={() => setHovered(null)}
      />
      {point && box && (
        <g className="timing-tooltip" pointerEvents="none">
          <circle cx={point.x} cy={point.y} r={3} fill="var(--accent)" />
          <rect x={box.boxX} y={box.boxY} width={80} height={16} rx={3} fill="var(--surface)" stroke="var(--border)" strokeWidth={0.5} />
          <text x={box.textX} y={box.textY} textAnchor="middle" fontSize={9} fill="var(--text)">
            {box.text}
          </text>
        </g>
      )}
      {empty && (
        <text x={300} y={80} textAnchor="middle" fontSize={12} fill={muted}>
          Run the PLC to see cycle timing
        </text>
      )}
    </svg>
  );
});

export function TimingChart() {
  const cycleCount = useIdeStore((s) => s.cycleCount);
  const lastCycleMs = useIdeStore((s) => s.lastCycleMs);
  const avgCycleMs = useIdeStore((s) => s.avgCycleMs);
  const history = useIdeStore((s) => s.cycleHistory);
  const watchdog = useIdeStore((s) => s.maxCycleMs);
  const over = typeof lastCycleMs === 'number' && lastCycleMs > watchdog;
  return (
    <div className="cycle-graph" data-testid="timing-chart">
      <div className="cycle-graph-stats">
        <Stat label="Cycles: " value={typeof cycleCount === 'number' ? cycleCount.toLocaleString() : '—'} />
        <Stat label="Last: " value={`${fixed2(lastCycleMs)}ms`} />
        <Stat label="Avg: " value={`${fixed2(avgCycleMs)}ms`} />
        <Stat label="Max: " value={`${largest(history).toFixed(2)}ms`} color={over ? 'var(--danger)' : undefined} />
      </div>
      <TimingDrawing history={history} watchdog={watchdog} />
    </div>
  );
}

const HistogramDrawing = memo(function HistogramDrawing({ history, watchdog }: { history: History; watchdog: number }) {
  const bins = useMemo(() => histogramBins(history, watchdog), [history, watchdog]);
  return (
    <svg className="cycle-graph-svg" viewBox={`0 0 ${VIEW_W} ${VIEW_H}`} preserveAspectRatio="xMidYMid meet" data-testid="histogram-svg">
      {bins.map((b, i) => (
        <g key={i} className="histogram-bin">
          <rect x={b.x} y={b.y} width={b.width} height={b.height} rx={1} fill={b.danger ? 'var(--danger)' : 'var(--accent)'} opacity={0.7} />
          {b.count > 0 && (
            <text x={b.x + b.width / 2} y={b.y - 3} textAnchor="middle" fontSize={7} fill={muted}>
              {b.count}
            </text>
          )}
          <text x={b.x + b.width / 2} y={148} textAnchor="middle" fontSize={7} fill={muted} className="bin-label">
            {b.label}
          </text>
        </g>
      ))}
      <text x={10} y={72} textAnchor="middle" fontSize={8} fill={muted} transform="rotate(-90 10 72)">
        count
      </text>
      <text x={316} y={158} textAnchor="middle" fontSize={8} fill={muted}>
        cycle time (ms)
      </text>
      {history.length === 0 && (
        <text x={300} y={80} textAnchor="middle" fontSize={12} fill={muted}>
          No cycle data yet
        </text>
      )}
    </svg>
  );
});

export function CycleHistogram() {
  const history = useIdeStore((s) => s.cycleHistory);
  const watchdog = useIdeStore((s) => s.maxCycleMs);
  const stats = useMemo(() => histogramStats(history), [history]);
  return (
    <div className="cycle-graph" data-testid="cycle-histogram">
      <div className="cycle-graph-stats">
        {stats ? (
          <>
            <Stat label="Min: " value={`${stats.min.toFixed(2)}ms`} color={stats.min < 1 ? 'var(--accent)' : undefined} />
            <Stat label="Avg: " value={`${stats.avg.toFixed(2)}ms`} />
            <Stat label="P50: " value={`${stats.p50.toFixed(2)}ms`} />
            <Stat label="P95: " value={`${stats.p95.toFixed(2)}ms`} />
            <Stat label="P99: " value={`${stats.p99.toFixed(2)}ms`} color={stats.p99 > 0.9 * watchdog ? 'var(--danger)' : undefined} />
            <Stat label="Max: " value={`${stats.max.toFixed(2)}ms`} color={stats.max > watchdog ? 'var(--danger)' : undefined} />
          </>
        ) : (
          <span style={{ color: muted }}>Run the PLC to see cycle distribution</span>
        )}
      </div>
      <HistogramDrawing history={history} watchdog={watchdog} />
    </div>
  );
}
