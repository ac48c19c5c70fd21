// Runs searches in a worker that keeps the file texts between searches and receives only the ones
// that changed. A newer search wins over one still running, and a search that runs too long (a
// catastrophic regular expression) is stopped by ending the worker.

import { searchFiles, type SearchFile, type SearchHit } from './search';
import type { WorkerReply, WorkerRequest } from './searchWorker';

export type SearchOutcome = { kind: 'hits'; hits: SearchHit[] } | { kind: 'stopped' } | { kind: 'superseded' };

/** How long a search may run before it is stopped. */
export const SEARCH_TIME_LIMIT_MS = 2000;

interface Pending {
  id: number;
  resolve: (o: SearchOutcome) => void;
  timer: ReturnType<typeof setTimeout>;
}

export class SearchRunner {
  private worker: Worker | null = null;
  private sent: SearchFile[] = [];
  private pending: Pending | null = null;
  private nextId = 1;

  constructor(
    private readonly makeWorker: () => Worker | null,
    private readonly timeLimitMs = SEARCH_TIME_LIMIT_MS,
  ) {}

  search(files: readonly SearchFile[], query: string, useRegex: boolean): Promise<SearchOutcome> {
    // A search still running may be stuck in its pattern: only a fresh worker is sure to answer.
    if (this.pending) {
      this.finish({ kind: 'superseded' });
      this.dropWorker();
    }
    const worker = this.worker ?? this.startWorker();
    if (!worker) return Promise.resolve({ kind: 'hits', hits: searchFiles(files, query, useRegex) });
    this.sync(worker, files);
    const id = this.nextId++;
    return new Promise<SearchOutcome>((resolve) => {
      const timer = setTimeout(() => {
        if (this.pending?.id !== id) return;
        this.finish({ kind: 'stopped' });
        this.dropWorker();
      }, this.timeLimitMs);
      this.pending = { id, resolve, timer };
      const request: WorkerRequest = { type: 'search', id, query, useRegex };
      worker.postMessage(request);
    });
  }

  /** Ends the worker (the page is going away, or a test is done). */
  dispose() {
    if (this.pending) this.finish({ kind: 'superseded' });
    this.dropWorker();
  }

  private startWorker(): Worker | null {
    const worker = this.makeWorker();
    if (!worker) return null;
    worker.onmessage = (e: MessageEvent<WorkerReply>) => {
      if (this.pending && e.data?.id === this.pending.id) this.finish({ kind: 'hits', hits: e.data.hits });
    };
    worker.onerror = () => {
      if (this.pending) this.finish({ kind: 'hits', hits: [] });
      this.dropWorker();
    };
    this.worker = worker;
    this.sent = [];
    return worker;
  }

  private dropWorker() {
    this.worker?.terminate();
    this.worker = null;
    this.sent = [];
  }

  private finish(outcome: SearchOutcome) {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    clearTimeout(p.timer);
    p.resolve(outcome);
  }

  private sync(worker: Worker, files: readonly SearchFile[]) {
    const changed: [number, SearchFile][] = [];
    files.forEach((f, i) => {
      const had = this.sent[i];
      if (!had || had.content !== f.content || had.name !== f.name || had.path !== f.path) {
        changed.push([i, { name: f.name, path: f.path, content: f.content }]);
      }
    });
    if (changed.length === 0 && files.length === this.sent.length) return;
    const request: WorkerRequest = { type: 'sync', count: files.length, changed };
    worker.postMessage(request);
    this.sent = files.map((f) => ({ name: f.name, path: f.path, content: f.content }));
  }
}
