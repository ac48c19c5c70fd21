// Opens the file of a hit or reference at its line.

import { useIdeStore } from '../store/ideStore';

/** Delay that lets the newly active file's editor mount before it is asked to move. */
export const GOTO_DELAY_MS = 50;

/** Makes the first open file with this path active and moves its editor to the line. */
export function goToLocation(path: string, line: number) {
  const s = useIdeStore.getState();
  const index = s.openFiles.findIndex((f) => f.path === path);
  if (index < 0) return;
  s.setActiveFile(index);
  setTimeout(() => window.dispatchEvent(new CustomEvent('editor-goto', { detail: { line } })), GOTO_DELAY_MS);
}
