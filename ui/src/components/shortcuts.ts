// Which global shortcut a key press stands for.

export type ShortcutAction =
  | 'escape'
  | 'saveFile'
  | 'compile'
  | 'aiPanel'
  | 'saveProject'
  | 'search'
  | 'undo'
  | 'redo'
  | 'continue'
  | 'stepInto';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  target?: EventTarget | null;
}

/** Inputs, text areas, selects and editable content (the code editor among them) keep their own undo. */
export function isEditableTarget(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Element).closest !== 'function') return false;
  const el = target as HTMLElement;
  if (el.isContentEditable) return true;
  return el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], .cm-editor') !== null;
}

const isDiagramName = (name: string | undefined) =>
  !!name && (name.endsWith('.fbd') || name.endsWith('.ld') || name.endsWith('.sfc'));

export function shortcutFor(e: KeyLike, activeFileName: string | undefined): ShortcutAction | null {
  // Diagram editors insert elements with the F keys, so those stay with them.
  if (isDiagramName(activeFileName) && /^f/i.test(e.key)) return null;
  if (e.key === 'Escape') return 'escape';
  if (e.key === 'F5') return 'continue';
  if (e.key === 'F11') return 'stepInto';
  if (!(e.ctrlKey || e.metaKey)) return null;
  // Letters are compared without regard to Caps Lock: Shift decides which shortcut it is.
  const letter = e.key.length === 1 ? e.key.toLowerCase() : '';
  switch (letter) {
    case 's':
      return e.shiftKey ? 'saveProject' : 'saveFile';
    case 'b':
      return e.shiftKey ? null : 'compile';
    case 'a':
      return e.shiftKey ? 'aiPanel' : null;
    case 'f':
      return e.shiftKey ? 'search' : null;
    case 'z':
      if (isEditableTarget(e.target)) return null;
      return e.shiftKey ? 'redo' : 'undo';
    default:
      return null;
  }
}

/** The name of the shortcut modifier on this platform: Cmd on macOS, Ctrl elsewhere (both work). */
export function modifierKey(platform: string = typeof navigator !== 'undefined' ? navigator.platform : ''): string {
  return /^Mac|iPhone|iPad/.test(platform) ? 'Cmd' : 'Ctrl';
}

/** A tooltip naming the shortcut as it is typed here: "Save File (Ctrl+S)". */
export function withShortcut(label: string, keys: string, platform?: string): string {
  return `${label} (${keys.replace(/^Mod\+/, `${modifierKey(platform)}+`)})`;
}
