// Runtime events can arrive once per scan cycle, far faster than the page can draw. Per animation frame
// only the newest watch values and runtime figures are worth applying; every other event, and a
// runtime report that ends a run ("stopped") or carries an error, still acts.

export interface QueuedEvent {
  event: string;
  payload: unknown;
}

/** Events of which only the newest counts. */
export const FRAME_EVENTS: ReadonlySet<string> = new Set(['watch-update', 'runtime-state']);

// Reports that must act even when a newer one follows within the same frame; a runaway stream of them
// keeps its newest few.
const KEPT_LIMIT = 64;

function mustAct(item: QueuedEvent): boolean {
  if (item.event !== 'runtime-state') return false;
  const p = item.payload as { state?: unknown } | null;
  return !!p && typeof p === 'object' && (p.state === 'stopped' || p.state === 'error');
}

export class EventCoalescer {
  private queue: QueuedEvent[] = [];

  /** Queues one event; answers true when it should be delivered at once (with what waits before it). */
  push(event: string, payload: unknown): boolean {
    const item = { event, payload };
    if (!FRAME_EVENTS.has(event)) {
      this.queue.push(item);
      return true;
    }
    this.queue = this.queue.filter((q) => q.event !== event || mustAct(q));
    this.queue.push(item);
    let kept = this.queue.filter(mustAct).length;
    if (kept > KEPT_LIMIT) {
      this.queue = this.queue.filter((q) => !(mustAct(q) && kept-- > KEPT_LIMIT));
    }
    return false;
  }

  get size(): number {
    return this.queue.length;
  }

  /** Everything queued, oldest first; the queue is empty afterwards. */
  take(): QueuedEvent[] {
    const items = this.queue;
    this.queue = [];
    return items;
  }
}

/** Reads an event's data as JSON, or keeps the text when it is not JSON. */
export function parseEventData(data: unknown): unknown {
  if (typeof data !== 'string') return data;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}
