// Reads the back end's event stream off the page's thread: parsing a large watch update at every scan
// would otherwise take the frames the page needs to draw. The page pulls what waits once per frame.

import { EventCoalescer, parseEventData } from './coalesce';

type Inbound = { type: 'open'; url: string } | { type: 'listen'; event: string } | { type: 'pull' };

const scope = self as unknown as {
  onmessage: ((m: MessageEvent<Inbound>) => void) | null;
  postMessage(message: unknown): void;
};

let source: EventSource | null = null;
const coalescer = new EventCoalescer();
const listening = new Set<string>();
let announced = false;

function receive(event: string, data: unknown) {
  if (coalescer.push(event, parseEventData(data))) {
    announced = false;
    scope.postMessage({ type: 'batch', items: coalescer.take() });
  } else if (!announced) {
    announced = true;
    scope.postMessage({ type: 'pending' });
  }
}

scope.onmessage = (m) => {
  const msg = m.data;
  if (msg.type === 'open' && !source) {
    source = new EventSource(msg.url, { withCredentials: true });
  } else if (msg.type === 'listen' && source && !listening.has(msg.event)) {
    listening.add(msg.event);
    const event = msg.event;
    source.addEventListener(event, (e) => receive(event, (e as MessageEvent<string>).data));
  } else if (msg.type === 'pull') {
    announced = false;
    if (coalescer.size > 0) scope.postMessage({ type: 'batch', items: coalescer.take() });
  }
};
