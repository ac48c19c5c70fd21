import { describe, expect, it } from 'vitest';
import { nextNodeId, readGraphText, writeGraphText, originalsOf } from './canvas/graph';
import { fbdViewOf, makeFbdNode, newInstanceName, nextKeyboardPin, nextPinRegister } from './fbd/editing';
import { makeLdElement, type LdDocument } from './ld/document';
import { addPath, addRung, clampCursor, deleteAtCursor, insertElement, ldColumnCount, moveCursor, readLdText } from './ld/grid';
import { countSteps, droppedSfcType, makeSfcNode, sfcViewOf, snapToSfcGrid } from './sfc/editing';
import { transpileSfcToSt } from './sfc/transpile';

const node = (id: string, data: Record<string, unknown> = {}) => ({ id, data });

describe('graph documents', () => {
  it.each([
    ['not json', /not JSON/],
    ['[]', /not a JSON object/],
    ['{"nodes":[],"edges":[]}', /programName/],
    ['{"programName":"P","nodes":{},"edges":[]}', /nodes is not a list/],
    ['{"programName":"P","nodes":[{"id":"a","data":{}}],"edges":[]}', /has no position/],
    ['{"programName":"P","nodes":[{"id":"a","position":{"x":0,"y":0},"data":{}},{"id":"a","position":{"x":0,"y":0},"data":{}}],"edges":[]}', /used twice/],
    ['{"programName":"P","nodes":[],"edges":[{"id":"e","source":1,"target":"b"}]}', /no source or target/],
    ['{"programName":"P","nodes":[],"edges":[],"declarations":{}}', /declarations/],
  ])('refuses %s', (text, reason) => {
    const r = readGraphText(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.reason).toMatch(reason);
  });

  it('writes back the file own fields and no canvas fields', () => {
    const text = JSON.stringify({
      version: '1.0',
      programName: 'P',
      extra: { kept: true },
      nodes: [{ id: 'node-1', type: 'constructor', position: { x: 1, y: 2 }, data: { blockType: 'AND' }, note: 'mine' }],
      edges: [{ id: 'e1', source: 'node-1', target: 'node-1', custom: 5 }],
      viewport: { x: 0, y: 0, zoom: 1 },
    });
    const r = readGraphText(text);
    if (!r.ok) throw new Error(r.reason);
    const live = [{ id: 'node-1', type: 'block', position: { x: 5, y: 6 }, data: r.nodes[0].data, measured: { width: 9 }, selected: true }];
    const out = JSON.parse(writeGraphText(r.doc, live, r.edges, originalsOf(r.doc)));
    expect(out.nodes[0]).toEqual({ id: 'node-1', type: 'constructor', position: { x: 5, y: 6 }, data: { blockType: 'AND' }, note: 'mine' });
    expect(out.edges[0]).toEqual({ id: 'e1', source: 'node-1', target: 'node-1', custom: 5 });
    expect(Object.keys(out)).toEqual(['version', 'programName', 'extra', 'nodes', 'edges', 'viewport']);
  });

  it('next node id passes the largest, however long', () => {
    expect(nextNodeId([{ id: 'node-2' }, { id: 'node-7' }, { id: 'block9' }])).toBe('node-8');
    expect(nextNodeId([{ id: 'node-12345678901234567890' }])).toBe('node-12345678901234567891');
    expect(nextNodeId([])).toBe('node-1');
  });

  it('views resolve only among our own', () => {
    expect(fbdViewOf({ type: 'constructor', data: { blockType: 'TON' } })).toBe('timer');
    expect(fbdViewOf({ type: '__proto__', data: { blockType: 'toString' } })).toBe('block');
    expect(fbdViewOf({ type: 'input_pin', data: {} })).toBe('input_pin');
    expect(sfcViewOf({ type: 'constructor', data: { elementType: 'hasOwnProperty' } })).toBe('unknown');
    expect(sfcViewOf({ type: 'x', data: { elementType: 'jump' } })).toBe('jump');
  });
});

describe('FBD nodes', () => {
  it('a dropped pin takes the next register of its area', () => {
    const nodes = [node('a', { registerType: 'X', registerNumber: 0 }), node('b', { registerType: 'X', registerNumber: 3 })];
    expect(nextPinRegister('input', nodes)?.variableName).toBe('X4');
    expect(nextPinRegister('output', nodes)?.variableName).toBe('Y0');
    expect(nextPinRegister('logic', nodes)).toBeNull();
  });

  it('pins made by keys count from 101 whatever their area', () => {
    const names = ['input', 'output', 'input'].map((c) => nextKeyboardPin(c)!.registerNumber);
    expect(names[1]).toBe(names[0] + 1);
    expect(names[2]).toBe(names[0] + 2);
  });

  it('instance names never repeat, even within one millisecond', () => {
    const made: { id: string; data: Record<string, unknown> }[] = [];
    for (let i = 0; i < 20; i++) made.push(node(`n${i}`, { instanceName: newInstanceName('TON', made) }));
    expect(new Set(made.map((n) => n.data.instanceName)).size).toBe(20);
    expect(String(made[0].data.instanceName)).toMatch(/^ton_\d{13,}$/);
  });

  it('a block outside the catalogue makes nothing', () => {
    expect(makeFbdNode('toString', 'node-1', { x: 0, y: 0 }, [], () => null)).toBeNull();
    const pin = makeFbdNode('INPUT_PIN', 'node-1', { x: 3, y: 4 }, [], (c) => nextPinRegister(c, []));
    expect(pin).toMatchObject({ type: 'input_pin', position: { x: 3, y: 4 }, data: { blockType: 'INPUT_PIN', label: 'Input', pinValues: {}, variableName: 'X0' } });
  });
});

describe('SFC nodes', () => {
  it('snaps to the 120 by 100 grid', () => {
    expect(snapToSfcGrid({ x: 170, y: 260 })).toEqual({ x: 120, y: 300 });
    expect(snapToSfcGrid({ x: 190, y: 240 })).toEqual({ x: 240, y: 200 });
  });
  it('names steps by count', () => {
    const first = makeSfcNode('step', 'node-1', { x: 0, y: 0 }, [])!;
    const second = makeSfcNode('initial_step', 'node-2', { x: 0, y: 0 }, [first])!;
    expect([first.data.stepName, second.data.stepName]).toEqual(['Step_1', 'Step_2']);
    expect(countSteps([second])).toBe(1);
    expect(makeSfcNode('step', 'node-3', { x: 0, y: 0 }, [second])!.data.stepName).toBe('Step_2');
  });
  it('drops carry palette types only', () => {
    expect(droppedSfcType('{"elementType":"jump"}')).toBe('jump');
    expect(droppedSfcType('{"elementType":"and_diverge"}')).toBeNull();
    expect(droppedSfcType('jump')).toBeNull();
    expect(droppedSfcType('null')).toBeNull();
  });
  it('AND branches are reported, not ignored', () => {
    const doc = {
      version: '1.0',
      programName: 'P',
      nodes: [
        { id: 's1', data: { elementType: 'initial_step', stepName: 'A', actions: [{ qualifier: 'N', variableName: 'q' }] } },
        { id: 'a1', data: { elementType: 'and_diverge' } },
      ],
      edges: [{ id: 'e1', source: 's1', target: 'a1' }],
    };
    const r = transpileSfcToSt(doc);
    expect(r.diagnostics).toContainEqual({ severity: 'warning', message: 'AND branch at node a1 is not supported' });
    expect(r.source).toMatch(/^PROGRAM P/);
  });
});

describe('ladder grid', () => {
  const empty = (): LdDocument => ({ version: '2.0', programName: 'P', rungs: [] });

  it('F5 and F8 on an empty program make a rung each, the cursor on the element', () => {
    const a = insertElement(empty(), null, makeLdElement('contact_no'));
    expect(a.cursor).toEqual({ rung: 0, path: 0, col: 0 });
    const b = insertElement(empty(), null, makeLdElement('coil'));
    expect(b.cursor).toEqual({ rung: 0, path: 0, col: 4 });
    expect(b.doc.rungs[0].paths[0].elements.map((e) => e.type)).toEqual(['coil']);
  });

  it('a coil replaces the output; contacts go in at the cursor column', () => {
    let e = insertElement(empty(), null, makeLdElement('contact_no', { variable: 'A' }));
    e = insertElement(e.doc, e.cursor, makeLdElement('coil', { variable: 'Q1' }));
    e = insertElement(e.doc, e.cursor, makeLdElement('coil_set', { variable: 'Q2' }));
    expect(e.doc.rungs[0].paths[0].elements.map((x) => x.variable)).toEqual(['A', 'Q2']);
    e = insertElement(e.doc, { rung: 0, path: 0, col: 0 }, makeLdElement('contact_nc', { variable: 'B' }));
    expect(e.doc.rungs[0].paths[0].elements.map((x) => x.variable)).toEqual(['B', 'A', 'Q2']);
    expect(e.cursor).toEqual({ rung: 0, path: 0, col: 0 });
  });

  it('six contacts widen the rung; deleting keeps the other elements', () => {
    let e = insertElement(empty(), null, makeLdElement('coil'));
    for (let i = 0; i < 6; i++) e = insertElement(e.doc, { rung: 0, path: 0, col: 9 }, makeLdElement('contact_no'));
    expect(ldColumnCount(e.doc.rungs[0])).toBe(6);
    const noOutput = deleteAtCursor(e.doc, { rung: 0, path: 0, col: 6 });
    expect(noOutput.doc.rungs[0].paths[0].elements).toHaveLength(6);
    expect(noOutput.doc.rungs[0].paths[0].elements.every((x) => x.type === 'contact_no')).toBe(true);
  });

  it('deleting the last element leaves an empty program and no cursor', () => {
    const e = insertElement(empty(), null, makeLdElement('contact_no'));
    const d = deleteAtCursor(e.doc, e.cursor);
    expect(d.doc.rungs).toEqual([]);
    expect(d.cursor).toBeNull();
  });

  it('rungs and paths by key; Ctrl+Shift+Enter needs a cursor; arrows clamp to the output column', () => {
    expect(addPath(empty(), null)).toBeNull();
    let e = addRung(empty(), null);
    e = addPath(e.doc, e.cursor)!;
    expect(e.cursor).toEqual({ rung: 0, path: 1, col: 0 });
    let c = moveCursor(e.doc, { rung: 0, path: 1, col: 3 }, 'ArrowRight');
    c = moveCursor(e.doc, c, 'ArrowRight');
    c = moveCursor(e.doc, c, 'ArrowRight');
    expect(c).toEqual({ rung: 0, path: 1, col: 4 });
    expect(moveCursor(e.doc, null, 'ArrowDown')).toEqual({ rung: 0, path: 0, col: 0 });
    expect(clampCursor(e.doc, { rung: 9, path: 9, col: 99 })).toEqual({ rung: 0, path: 1, col: 4 });
  });

  it('reading raises the id counter past the file ids, however long', () => {
    const text = JSON.stringify({ version: '2.0', programName: 'P', rungs: [{ id: 'r_90000000000000000001', paths: [{ id: 'p_7', elements: [{ id: 'e_5', type: 'coil' }] }] }] });
    const r = readLdText(text);
    expect(r.ok).toBe(true);
    const id = makeLdElement('coil').id;
    expect(BigInt(id.slice(2))).toBeGreaterThan(90000000000000000001n);
  });

  it.each([
    ['{', /not JSON/],
    ['{"programName":"P"}', /neither rungs/],
    ['{"programName":"P","rungs":[{"paths":[{"elements":[{"type":3}]}]}]}', /has no type/],
    ['{"programName":"P","rungs":[{"paths":{}}]}', /no list of paths/],
    ['{"rungs":[]}', /programName/],
  ])('refuses %s', (text, reason) => {
    const r = readLdText(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.reason).toMatch(reason);
  });
});
