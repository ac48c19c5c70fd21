import { describe, expect, it } from 'vitest';
import { shortcutFor } from './shortcuts';

const key = (k: string, mods: { ctrl?: boolean; shift?: boolean; target?: EventTarget | null } = {}) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  metaKey: false,
  shiftKey: !!mods.shift,
  target: mods.target ?? document.body,
});

describe('shortcuts', () => {
  it.each([
    ['s', {}, 'saveFile'],
    ['S', {}, 'saveFile'], // Caps Lock on
    ['S', { shift: true }, 'saveProject'],
    ['s', { shift: true }, 'saveProject'], // Caps Lock with Shift
    ['b', {}, 'compile'],
    ['B', {}, 'compile'],
    ['A', { shift: true }, 'aiPanel'],
    ['F', { shift: true }, 'search'],
    ['z', {}, 'undo'],
    ['Z', {}, 'undo'],
    ['Z', { shift: true }, 'redo'],
  ])('Ctrl+%s %j', (k, mods, action) => {
    expect(shortcutFor(key(k, { ctrl: true, ...mods }), 'Main.st')).toBe(action);
  });

  it('leaves undo and redo to inputs and the code editor', () => {
    const input = document.createElement('input');
    document.body.append(input);
    const editor = document.createElement('div');
    editor.className = 'cm-editor';
    const content = document.createElement('div');
    content.setAttribute('contenteditable', 'true');
    editor.append(content);
    document.body.append(editor);
    for (const target of [input, content]) {
      expect(shortcutFor(key('z', { ctrl: true, target }), 'Main.st')).toBeNull();
      expect(shortcutFor(key('Z', { ctrl: true, shift: true, target }), 'Main.st')).toBeNull();
      // Other shortcuts still work there.
      expect(shortcutFor(key('s', { ctrl: true, target }), 'Main.st')).toBe('saveFile');
    }
  });

  it('leaves F keys to the diagram editors', () => {
    expect(shortcutFor(key('F5'), 'Main.st')).toBe('continue');
    expect(shortcutFor(key('F11'), 'Main.st')).toBe('stepInto');
    expect(shortcutFor(key('F5'), 'Pump.ld')).toBeNull();
    expect(shortcutFor(key('F', { ctrl: true, shift: true }), 'Pump.ld')).toBeNull();
    expect(shortcutFor(key('s', { ctrl: true }), 'Pump.ld')).toBe('saveFile');
  });
});
