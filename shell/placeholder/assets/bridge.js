// The page side of the shell: invoke(command, args) -> Promise and listen(event, callback), on
// the desktop (script message handler) and in a browser (HTTP POST /ipc/<command>, SSE
// /ipc/events) alike.
const handler = window.webkit?.messageHandlers?.brannox;
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let source = null;

function deliver(event, payload) {
  for (const cb of listeners.get(event) ?? []) cb({ event, payload });
}

window.__brannox = {
  reply(id, envelope) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if ('ok' in envelope) p.resolve(envelope.ok);
    else p.reject(envelope.error);
  },
  event: deliver,
};

export async function invoke(cmd, args = {}) {
  if (handler) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    });
  }
  const res = await fetch('/ipc/' + encodeURIComponent(cmd), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    credentials: 'same-origin',
  });
  const body = await res.json();
  if ('ok' in body) return body.ok;
  throw body.error;
}

export async function listen(event, cb) {
  if (!listeners.has(event)) {
    listeners.set(event, []);
    if (!handler) {
      source ??= new EventSource('/ipc/events');
      source.addEventListener(event, (e) => deliver(event, JSON.parse(e.data)));
    }
  }
  listeners.get(event).push(cb);
  if (handler) await invoke('plugin:event|listen', { event });
  return () => {
    const list = listeners.get(event) ?? [];
    const i = list.indexOf(cb);
    if (i >= 0) list.splice(i, 1);
  };
}

window.__BRANNOX__ = { invoke, listen };
