// The page's only door to the back end. Inside the desktop window it talks to the window's script
// message handler; in a browser on loopback it talks to `brannox-plc --serve` over HTTP
// (POST /ipc/<command>) and server-sent events (GET /ipc/events), read by a worker.

import { EventCoalescer, parseEventData, type QueuedEvent } from './coalesce';
import EventsWorker from './events.worker?worker&inline';

type Envelope = { ok: unknown } | { error: unknown };

interface MessageHandler {
  postMessage(message: string): void;
}

interface PageSide {
  reply(id: number, envelope: Envelope): void;
  event(name: string, payload: unknown): void;
}

/** The page side that the desktop shell injects into every page before the page's scripts run. */
interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { brannox?: MessageHandler } };
    __brannox?: PageSide;
    __BRANNOX__?: ShellBridge;
  }
}

type Listener = (payload: unknown) => void;

const handler: MessageHandler | undefined =
  typeof window !== 'undefined' ? window.webkit?.messageHandlers?.brannox : undefined;
const shellBridge: ShellBridge | undefined = typeof window !== 'undefined' ? window.__BRANNOX__ : undefined;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Listener[]>();
let nextId = 1;
let events: EventSource | null = null;
let worker: Worker | null = null;

/** True inside the desktop window, false in a browser talking to the loopback server. */
export const inDesktopShell = handler !== undefined;

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

function deliver(name: string, payload: unknown) {
  for (const cb of [...(listeners.get(name) ?? [])]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`listener of ${name}:`, e);
    }
  }
}

function deliverAll(items: QueuedEvent[]) {
  for (const item of items) deliver(item.event, item.payload);
}

const nextFrame = (cb: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(cb) : setTimeout(cb, 16);

// Events that reach the page's own thread (from the desktop window, or without a worker) are applied
// at most once per frame in the same way the worker does it.
const frameQueue = new EventCoalescer();
let frameScheduled = false;

function enqueue(name: string, payload: unknown) {
  if (frameQueue.push(name, payload)) {
    deliverAll(frameQueue.take());
    return;
  }
  if (frameScheduled) return;
  frameScheduled = true;
  nextFrame(() => {
    frameScheduled = false;
    deliverAll(frameQueue.take());
  });
}

// Without the shell's injected bridge the page answers the window's replies itself.
if (typeof window !== 'undefined' && handler && !shellBridge) {
  window.__brannox = {
    reply(id, envelope) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (envelope && 'ok' in envelope) p.resolve(envelope.ok);
      else p.reject(errorText(envelope?.error));
    },
    event: enqueue,
  };
}

// The loopback server accepts its token as a header or as the cookie it set for GET /?token=...;
// the token is read from the page's address only and never stored by the page.
function loopbackToken(): string | null {
  try {
    return new URLSearchParams(window.location.search).get('token');
  } catch {
    return null;
  }
}

/** Calls a back-end command; rejects with the command's error text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (shellBridge) {
    try {
      return (await shellBridge.invoke(command, args)) as T;
    } catch (e) {
      throw errorText(e);
    }
  }
  if (handler) {
    return new Promise<T>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        handler.postMessage(JSON.stringify({ id, cmd: command, args }));
      } catch (e) {
        pending.delete(id);
        reject(errorText(e));
      }
    });
  }
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const token = loopbackToken();
  if (token) headers['X-Brannox-Token'] = token;
  let res: Response;
  try {
    res = await fetch('/ipc/' + encodeURIComponent(command), {
      method: 'POST',
      headers,
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
  } catch (e) {
    throw errorText(e);
  }
  let body: Envelope;
  try {
    body = (await res.json()) as Envelope;
  } catch {
    throw `${res.status} ${res.statusText}`.trim();
  }
  if (body && 'ok' in body) return body.ok as T;
  throw errorText((body as { error?: unknown })?.error ?? `${res.status} ${res.statusText}`);
}

function startWorker(): Worker | null {
  if (worker) return worker;
  if (typeof Worker === 'undefined') return null;
  try {
    const w: Worker = new EventsWorker();
    w.onmessage = (m: MessageEvent<{ type: string; items?: QueuedEvent[] }>) => {
      if (m.data?.type === 'pending') nextFrame(() => w.postMessage({ type: 'pull' }));
      else if (m.data?.type === 'batch' && Array.isArray(m.data.items))
        // The worker hands on the events' JSON text; only what the page applies is parsed.
        deliverAll(m.data.items.map((i) => ({ event: i.event, payload: parseEventData(i.payload) })));
    };
    // A worker's EventSource resolves relative addresses against the worker's own (inline) address.
    // EventSource cannot send headers: the server's cookie carries the token here.
    w.postMessage({ type: 'open', url: `${location.origin}/ipc/events` });
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

function listenOnStream(event: string) {
  const w = startWorker();
  if (w) {
    w.postMessage({ type: 'listen', event });
    return;
  }
  if (typeof EventSource === 'undefined') return;
  events ??= new EventSource('/ipc/events', { withCredentials: true });
  events.addEventListener(event, (e) => {
    const data = (e as MessageEvent<string>).data;
    let payload: unknown = data;
    try {
      payload = JSON.parse(data);
    } catch {
      /* kept as text */
    }
    enqueue(event, payload);
  });
}

/** Subscribes to a back-end event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<() => void> {
  const first = !listeners.has(event);
  if (first) listeners.set(event, []);
  listeners.get(event)!.push(cb as Listener);
  if (first) {
    if (shellBridge) await shellBridge.listen(event, (e) => enqueue(event, e?.payload));
    else if (handler) await invoke('plugin:event|listen', { event });
    else listenOnStream(event);
  }
  return () => {
    const list = listeners.get(event) ?? [];
    const i = list.indexOf(cb as Listener);
    if (i >= 0) list.splice(i, 1);
  };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface FileDialogOptions {
  title?: string;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

/** The open dialog (the module that draws it is loaded the first time it is needed). */
export async function openDialog(options: FileDialogOptions): Promise<string | null> {
  const dialog = await import('./dialog');
  return dialog.open(options);
}

/** The save dialog; answers the chosen path or null. */
export async function saveDialog(options: FileDialogOptions): Promise<string | null> {
  const dialog = await import('./dialog');
  return dialog.save(options);
}

export interface UpdateInfo {
  available: boolean;
  version?: string;
  notes?: string;
}

/** Asks the shell's updater whether a newer release exists. */
export async function checkUpdate(): Promise<UpdateInfo> {
  return invoke<UpdateInfo>('plugin:updater|check');
}

/** Downloads and installs the update the updater found. */
export async function downloadAndInstallUpdate(): Promise<void> {
  await invoke('plugin:updater|download_and_install');
}

/** Restarts the application (after an update). */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
