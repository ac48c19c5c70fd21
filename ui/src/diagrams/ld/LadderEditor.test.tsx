import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../bridge', () => ({ invoke: vi.fn(async () => null), listen: vi.fn(async () => () => undefined) }));

import { flushPendingEdits } from '../../store/pendingEdits';
import { LadderEditor } from './LadderEditor';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const rung = (...types: string[]) => ({ id: `r_${types.join('')}`, paths: [{ id: 'p', elements: types.map((type, i) => ({ id: `x${i}`, type, variable: `V${i}` })) }] });
const doc = (...rungs: unknown[]) => JSON.stringify({ version: '2.0', programName: 'P', rungs }, null, 2);

let host: HTMLDivElement;
let root: Root;
const writes: string[] = [];
const render = (value: string) => act(() => root.render(<LadderEditor fileId="ld-test" value={value} onChange={(t) => writes.push(t)} />));
const key = (k: string, extra: KeyboardEventInit = {}) =>
  act(() => {
    host.querySelector('[data-testid=ld-grid]')!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...extra }));
  });
const position = () => host.querySelector('[data-testid=ld-position]')?.textContent ?? null;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  writes.length = 0;
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe('ladder editor', () => {
  it('opening writes nothing; an edit writes once, into its own file, flushed on demand', async () => {
    await render(doc(rung('contact_no', 'coil')));
    expect(writes).toEqual([]);
    await key('ArrowDown');
    expect(position()).toBe('R1:P1:C1');
    await key('F6');
    expect(writes).toEqual([]);
    act(() => flushPendingEdits('ld-test'));
    expect(writes).toHaveLength(1);
    expect(JSON.parse(writes[0]).rungs[0].paths[0].elements.map((e: { type: string }) => e.type)).toEqual(['contact_nc', 'contact_no', 'coil']);
  });

  it('a file replaced underneath is read again with the cursor kept in range', async () => {
    await render(doc(rung('contact_no', 'coil'), rung('contact_no', 'contact_no', 'coil_set')));
    await key('ArrowDown');
    await key('ArrowDown');
    for (let i = 0; i < 4; i++) await key('ArrowRight');
    expect(position()).toBe('R2:P1:C5');
    await render(doc(rung('coil')));
    expect(position()).toBe('R1:P1:C5');
    await render('{ broken');
    expect(host.querySelector('[data-testid=diagram-readonly]')?.textContent).toMatch(/not JSON/);
    await render(doc());
    expect(host.textContent).toMatch(/Empty program/);
    expect(writes).toEqual([]);
  });

  it('markup in names is text', async () => {
    const hostile = JSON.stringify({ version: '2.0', programName: '<img src=x onerror=alert(1)>', rungs: [{ id: 'r', paths: [{ id: 'p', elements: [{ id: 'e', type: 'coil', variable: '<b>x</b>' }] }] }] });
    await render(hostile);
    expect(host.querySelector('img')).toBeNull();
    expect(host.querySelector('.ld-label b')).toBeNull();
    expect(host.textContent).toContain('<b>x</b>');
  });
});
