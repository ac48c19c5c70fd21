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
  // Payloads may still be their JSON text (in the worker, which parses only what it hands on).
  const p = (typeof item.payload === 'string' ? parseEventData(item.payload) : item.payload) as { state?: unknown } | null;
  return !!p && typeof p === 'object' && (p.state === 'stopped' || p.state === 'error');
}

export class EventCoalescer {
  private queue: QueuedEvent[] = [];
  // Whether each queued item must act, decided once when it is queued.
  private acts: boolean[] = [];

  /** Queues one event; answers true when it should be delivered at once (with what waits before it). */
  push(event: string, payload: unknown): boolean {
    const item = { event, payload };
    if (!FRAME_EVENTS.has(event)) {
      this.queue.push(item);
      this.acts.push(true);
      return true;
    }
    const keep = this.queue.map((q, i) => q.event !== event || this.acts[i]);
    this.queue = this.queue.filter((_, i) => keep[i]);
    this.acts = this.acts.filter((_, i) => keep[i]);
    this.queue.push(item);
    this.acts.push(mustAct(item));
    let kept = this.queue.filter((q, i) => FRAME_EVENTS.has(q.event) && this.acts[i]).length;
    if (kept > KEPT_LIMIT) {
      const drop = this.queue.map((q, i) => FRAME_EVENTS.has(q.event) && this.acts[i] && kept-- > KEPT_LIMIT);
      this.queue = this.queue.filter((_, i) => !drop[i]);
      this.acts = this.acts.filter((_, i) => !drop[i]);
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
    this.acts = [];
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
