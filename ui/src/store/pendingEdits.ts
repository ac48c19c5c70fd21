// Diagram editors write their document back after a quiet time; what is still waiting must reach its own
// file before the file is closed, saved or built.

const pending = new Map<string, () => void>();

/** Registers the write that an editor of file `fileId` still owes (replacing an earlier one). */
export function setPendingEdit(fileId: string, write: () => void): void {
  pending.set(fileId, write);
}

export function clearPendingEdit(fileId: string): void {
  pending.delete(fileId);
}

/** Runs the owed write of one file, or of every file without an id. */
export function flushPendingEdits(fileId?: string): void {
  const ids = fileId === undefined ? [...pending.keys()] : [fileId];
  for (const id of ids) {
    const write = pending.get(id);
    if (!write) continue;
    pending.delete(id);
    write();
  }
}

let nextFileId = 1;

/** A stable id for one open file, kept while its tab lives (two new tabs of one name differ). */
export function newFileId(): string {
  return `f${nextFileId++}`;
}
