// Watch rows are identified by name and occurrence: generated names can repeat (two "_case_sel"), and a
// position moves whenever the runtime's list changes.

import type { WatchedVariable } from '../store/types';

export function rowKeys(rows: readonly WatchedVariable[]): string[] {
  const seen = new Map<string, number>();
  return rows.map((r) => {
    const n = seen.get(r.name) ?? 0;
    seen.set(r.name, n + 1);
    return n === 0 ? r.name : `${r.name}#${n}`;
  });
}

/** The rows to draw for a scroll position: those in view plus a margin, and always the row in edit. */
export function visibleRange(count: number, scrollTop: number, height: number, rowHeight: number, margin = 10): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - margin);
  const last = Math.min(count, Math.ceil((scrollTop + Math.max(height, rowHeight)) / rowHeight) + margin);
  return [first, last];
}
