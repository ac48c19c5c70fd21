// The page side of the shell. On the desktop the shell provides window.__BRANNOX__ before any
// script runs; in a browser (loopback mode) commands go to POST /ipc/<command> and events come
// from the Server-Sent Events stream /ipc/events.
const shell = window.__BRANNOX__;
const listeners = new Map();
let source = null;

export async function invoke(cmd, args = {}) {
  if (shell) return shell.invoke(cmd, args);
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
  if (shell) return shell.listen(event, cb);
  if (!listeners.has(event)) {
    listeners.set(event, []);
    source ??= new EventSource('/ipc/events');
    source.addEventListener(event, (e) => {
      const payload = JSON.parse(e.data);
      for (const f of listeners.get(event).slice()) f({ event, payload });
    });
  }
  listeners.get(event).push(cb);
  return () => {
    const list = listeners.get(event) ?? [];
    const i = list.indexOf(cb);
    if (i >= 0) list.splice(i, 1);
  };
}
