import { describe, expect, it } from 'vitest';
import { joinPath, parentOf } from '../bridge/dialog';
import { withShortcut } from './shortcuts';

describe('tooltips', () => {
  it('name the modifier that works on the platform', () => {
    expect(withShortcut('Save File', 'Mod+S', 'Linux x86_64')).toBe('Save File (Ctrl+S)');
    expect(withShortcut('Save Project', 'Mod+Shift+S', 'Win32')).toBe('Save Project (Ctrl+Shift+S)');
    expect(withShortcut('Redo', 'Mod+Shift+Z', 'MacIntel')).toBe('Redo (Cmd+Shift+Z)');
    expect(withShortcut('Continue', 'F5', 'Linux')).toBe('Continue (F5)');
  });
});

describe('file dialog paths', () => {
  it('walks up to the root and joins names into the folder shown', () => {
    const walk = ['/home/u/plc/'];
    while (walk.at(-1) !== '/') walk.push(parentOf(walk.at(-1)!));
    expect(walk).toEqual(['/home/u/plc/', '/home/u', '/home', '/']);
    expect(parentOf('/')).toBe('/');
    expect(joinPath('/home/u', 'Main.st')).toBe('/home/u/Main.st');
    expect(joinPath('/', 'Main.st')).toBe('/Main.st');
    expect(joinPath('/home/u', 'sub/Main.st')).toBe('/home/u/sub/Main.st');
    expect(joinPath('/home/u', '/tmp/x.st')).toBe('/tmp/x.st');
  });
});
