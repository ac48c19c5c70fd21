import { useCallback, useEffect, useRef } from 'react';
import { clearPendingEdit, setPendingEdit } from '../../store/pendingEdits';

/**
 * Writes an editor's document back after a quiet time. What is still owed is written into the editor's
 * own file when it closes, and when the file is saved or built first (through the pending-edit registry).
 */
export function useWriteBack(fileId: string, onChange: (text: string) => void, delayMs: number) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const produce = useRef<(() => string) | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  const flush = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const p = produce.current;
    produce.current = null;
    clearPendingEdit(fileId);
    if (!p) return;
    // Counted by the frame benchmark: a drag must write once, after the drop.
    performance.mark?.('diagram-write-back');
    onChangeRef.current(p());
  }, [fileId]);

  const schedule = useCallback(
    (p: () => string) => {
      produce.current = p;
      setPendingEdit(fileId, flush);
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(flush, delayMs);
    },
    [fileId, flush, delayMs],
  );

  useEffect(() => () => flush(), [flush]);
  return { schedule, flush };
}
