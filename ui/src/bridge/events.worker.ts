// Reads the back end's event stream off the page's thread. A watch update of many variables can come
// every scan cycle, far more than the page can draw or the browser's own event-stream reader keeps up
// with: this worker reads the stream itself, keeps what waits as text, and hands the page, once per
// frame when the page pulls, only the newest of each kind (JSON is parsed on the page for what it uses).

import { EventCoalescer } from './coalesce';

type Inbound = { type: 'open'; url: string } | { type: 'listen'; event: string } | { type: 'pull' };

const scope = self as unknown as {
  onmessage: ((m: MessageEvent<Inbound>) => void) | null;
  postMessage(message: unknown): void;
};

const coalescer = new EventCoalescer();
const listening = new Set<string>();
let announced = false;
let url: string | null = null;
// Once a frame's worth waits, the stream is left unread until the page pulls (or a short while
// passes, for a page that draws no frames): the back end then keeps only its newest reports instead
// of this worker reading, at a fast scan, far more than any page can show.
let pulled: (() => void) | null = null;
const PAUSE_LIMIT_MS = 100;

function untilPulled(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      pulled = null;
      resolve();
    }, PAUSE_LIMIT_MS);
    pulled = () => {
      clearTimeout(timer);
      pulled = null;
      resolve();
    };
  });
}

const decoder = new TextDecoder();
const text = (v: unknown) => (v instanceof Uint8Array ? decoder.decode(v) : v);

function post(items: { event: string; payload: unknown }[]) {
  scope.postMessage({ type: 'batch', items: items.map((i) => ({ event: i.event, payload: text(i.payload) })) });
}

/** Queues one event; a watch update stays as its bytes until it is handed on (most never are). */
function receive(event: string, data: Uint8Array) {
  if (!listening.has(event)) return;
  if (coalescer.push(event, event === 'watch-update' ? data : decoder.decode(data))) {
    announced = false;
    post(coalescer.take());
  } else if (!announced) {
    announced = true;
    scope.postMessage({ type: 'pending' });
  }
}

const LF = 10;
const COLON = 58;
const SPACE = 32;

/** One event of the stream: its "event:" and "data:" lines (compact JSON: one data line). */
function dispatch(buf: Uint8Array, start: number, end: number) {
  let event = 'message';
  let data: Uint8Array | null = null;
  let at = start;
  while (at < end) {
    let eol = buf.indexOf(LF, at);
    if (eol < 0 || eol > end) eol = end;
    if (eol > at && buf[at] !== COLON) {
      let colon = at;
      while (colon < eol && buf[colon] !== COLON) colon++;
      const field = decoder.decode(buf.subarray(at, colon));
      let from = colon < eol ? colon + 1 : eol;
      if (from < eol && buf[from] === SPACE) from++;
      if (field === 'event') event = decoder.decode(buf.subarray(from, eol));
      else if (field === 'data') data = buf.subarray(from, eol);
    }
    at = eol + 1;
  }
  if (data) receive(event, data);
}

/** Reads the stream as bytes: event ends are found natively and only what is handed on is decoded. */
async function read(from: string) {
  for (;;) {
    try {
      const res = await fetch(from, { credentials: 'include', headers: { Accept: 'text/event-stream' } });
      if (!res.ok || !res.body) throw new Error(`${res.status}`);
      const reader = res.body.getReader();
      let rest: Uint8Array = new Uint8Array(0);
      for (;;) {
        if (announced) await untilPulled();
        const { value, done } = await reader.read();
        if (done) break;
        let buf: Uint8Array = value;
        if (rest.length > 0) {
          buf = new Uint8Array(rest.length + value.length);
          buf.set(rest);
          buf.set(value, rest.length);
        }
        let start = 0;
        let at = 0;
        for (;;) {
          const lf = buf.indexOf(LF, at);
          if (lf < 0 || lf + 1 >= buf.length) break;
          if (buf[lf + 1] === LF) {
            dispatch(buf, start, lf);
            start = lf + 2;
          }
          at = lf + 1;
        }
        rest = buf.subarray(start);
      }
    } catch {
      /* reconnected below */
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

scope.onmessage = (m) => {
  const msg = m.data;
  if (msg.type === 'open' && url === null) {
    url = msg.url;
    void read(url);
  } else if (msg.type === 'listen') {
    listening.add(msg.event);
  } else if (msg.type === 'pull') {
    announced = false;
    pulled?.();
    if (coalescer.size > 0) post(coalescer.take());
  }
};
