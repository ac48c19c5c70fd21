// Keeps the texts of the open files and searches them off the page's thread.

import { searchFiles, type SearchFile } from './search';

export type WorkerRequest =
  | { type: 'sync'; count: number; changed: [number, SearchFile][] }
  | { type: 'search'; id: number; query: string; useRegex: boolean };

export interface WorkerReply {
  id: number;
  hits: ReturnType<typeof searchFiles>;
}

const files: SearchFile[] = [];

self.onmessage = (e: MessageEvent<WorkerRequest>) => {
  const msg = e.data;
  if (msg.type === 'sync') {
    files.length = msg.count;
    for (const [i, f] of msg.changed) files[i] = f;
  } else if (msg.type === 'search') {
    const reply: WorkerReply = { id: msg.id, hits: searchFiles(files, msg.query, msg.useRegex) };
    self.postMessage(reply);
  }
};
