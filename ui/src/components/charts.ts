// The arithmetic of the cycle-time views: positions, paths, grid, percentiles and bins. History entries
// without a value (null, or not finite) are gaps: they keep their position but draw nothing.

export const VIEW_W = 600;
export const VIEW_H = 160;
export const LEFT = 44;
export const RIGHT = 12;
export const TOP = 8;
export const PLOT_W = VIEW_W - LEFT - RIGHT; // 544
export const TIMING_PLOT_H = 132;
export const HISTOGRAM_PLOT_H = 128;
export const BINS = 12;

export type History = readonly (number | null | undefined)[];

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The finite values of a history, in order. */
export function values(history: History): number[] {
  return history.filter(finite);
}

export function largest(history: History): number {
  const v = values(history);
  return v.length === 0 ? 0 : Math.max(...v);
}

/** A figure to two decimals, or a dash when there is none. */
export function fixed2(v: number | null | undefined): string {
  return finite(v) ? v.toFixed(2) : '—';
}

export interface TimingPoint {
  index: number;
  value: number;
  x: number;
  y: number;
}

export interface TimingGeometry {
  top: number;
  points: (TimingPoint | null)[];
  grid: { y: number; label: string }[];
  watchdogY: number;
  line: string;
  area: string;
}

const f1 = (v: number) => v.toFixed(1);

export function timingGeometry(history: History, watchdog: number): TimingGeometry {
  const n = history.length;
  const top = Math.max(1.1 * (finite(watchdog) ? watchdog : 0), largest(history), 1);
  const step = PLOT_W / Math.max(n - 1, 1);
  const yOf = (v: number) => TOP + TIMING_PLOT_H - (v / top) * TIMING_PLOT_H;
  const points = history.map((v, index) => (finite(v) ? { index, value: v, x: LEFT + index * step, y: yOf(v) } : null));
  const grid = [0, 1, 2, 3, 4].map((k) => {
    const value = (top / 4) * k;
    return { y: yOf(value), label: f1(value) };
  });
  // One stretch of the line per run of points without a gap.
  const runs: TimingPoint[][] = [];
  let run: TimingPoint[] = [];
  for (const p of points) {
    if (p) run.push(p);
    else if (run.length > 0) {
      runs.push(run);
      run = [];
    }
  }
  if (run.length > 0) runs.push(run);
  const drawn = n >= 2 ? runs.filter((r) => r.length >= 2) : [];
  const stroke = (r: TimingPoint[]) => r.map((p, i) => `${i === 0 ? 'M' : 'L'} ${f1(p.x)} ${f1(p.y)}`).join(' ');
  const base = f1(TOP + TIMING_PLOT_H);
  return {
    top,
    points,
    grid,
    watchdogY: yOf(finite(watchdog) ? watchdog : 0),
    line: drawn.map(stroke).join(' '),
    area: drawn.map((r) => `${stroke(r)} L ${f1(r[r.length - 1].x)} ${base} L ${f1(r[0].x)} ${base} Z`).join(' '),
  };
}

/** The history position under a pointer at fraction `f` across the plot, or null (outside, or a gap). */
export function hoverIndex(history: History, f: number): number | null {
  const n = history.length;
  if (n === 0 || !Number.isFinite(f)) return null;
  const i = Math.round(f * (n - 1));
  if (i < 0 || i > n - 1 || !finite(history[i])) return null;
  return i;
}

export interface HoverBox {
  boxX: number;
  boxY: number;
  textX: number;
  textY: number;
  text: string;
}

export function hoverBox(p: TimingPoint): HoverBox {
  return {
    boxX: Math.min(Math.max(p.x - 40, LEFT), 508),
    boxY: p.y - 20,
    textX: Math.min(Math.max(p.x, 84), 548),
    textY: p.y - 8,
    text: `#${p.index} — ${p.value.toFixed(2)}ms`,
  };
}

/** Linear interpolation between the two nearest ranks of an ascending list. */
export function percentile(sorted: readonly number[], p: number): number {
  if (sorted.length === 0) return 0;
  const r = (p / 100) * (sorted.length - 1);
  const lo = Math.floor(r);
  const hi = Math.ceil(r);
  if (lo === hi) return sorted[lo];
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (r - lo);
}

export interface HistogramStats {
  min: number;
  max: number;
  avg: number;
  p50: number;
  p95: number;
  p99: number;
}

export function histogramStats(history: History): HistogramStats | null {
  const sorted = values(history).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  return {
    min: sorted[0],
    max: sorted[sorted.length - 1],
    avg: sorted.reduce((a, b) => a + b, 0) / sorted.length,
    p50: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    p99: percentile(sorted, 99),
  };
}

export interface Bin {
  count: number;
  label: string;
  danger: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
}

export function histogramBins(history: History, watchdog: number): Bin[] {
  const v = values(history);
  const wd = finite(watchdog) ? watchdog : 0;
  const w = Math.max(1.1 * largest(history), 0.5 * wd, 1) / BINS;
  const counts = new Array<number>(BINS).fill(0);
  for (const x of v) counts[Math.min(Math.max(Math.floor(x / w), 0), BINS - 1)] += 1;
  const most = Math.max(...counts, 1);
  const slot = PLOT_W / BINS;
  return counts.map((count, i) => {
    const height = (count / most) * HISTOGRAM_PLOT_H;
    return {
      count,
      label: f1(i * w),
      danger: (i + 1) * w > 0.8 * wd,
      x: LEFT + i * slot + 1,
      y: TOP + HISTOGRAM_PLOT_H - height,
      width: slot - 2,
      height,
    };
  });
}

export interface CycleBar {
  value: number;
  height: number;
  tone: 'danger' | 'accent' | 'border';
}

/** The small bars of the runtime panel: the last 40 values, the newest in the accent colour. */
export function cycleBars(history: History, watchdog: number): CycleBar[] {
  const last = values(history.slice(-40));
  const wd = finite(watchdog) ? watchdog : 0;
  const top = Math.max(1.1 * wd, ...last, 1);
  return last.map((value, i) => ({
    value,
    height: Math.max(2, (value / top) * 34),
    tone: value > wd ? 'danger' : i === last.length - 1 ? 'accent' : 'border',
  }));
}

/**
 * A typed setting while it is being typed: a whole number within the field's range passes at once,
 * anything else waits for the field to be left.
 */
export function settingWhileTyping(text: string, min: number, max: number): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= min && n <= max ? n : null;
}

/** A setting when its field is left: rounded and kept within range; an empty or unreadable field restores. */
export function settingOnLeave(text: string, min: number, max: number, current: number): number {
  if (text.trim() === '') return current;
  const n = Number(text);
  if (!Number.isFinite(n)) return current;
  return Math.min(Math.max(Math.round(n), min), max);
}
