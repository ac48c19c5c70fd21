// The ladder editor's grid: which element stands in which cell, and the edits the keys and drops make.
// Every operation returns a new document; the one passed in is never changed.

import { readJsonObject } from '../canvas/graph';
import { isObject } from '../common';
import { findFbdBlock, inputPins } from '../fbd/blocks';
import { type LdDocument, type LdElement, type LdPath, type LdRung, isContact, isRungOutput, makeLdPath, makeLdRung, reserveLdIds } from './document';
import { normalizeLdDocument } from './graph';

export interface LdCursor {
  rung: number;
  path: number;
  col: number;
}

export const contactsOf = (path: LdPath): LdElement[] => path.elements.filter((e) => isContact(e.type));
export const outputOf = (path: LdPath): LdElement | undefined => path.elements.find((e) => isRungOutput(e.type));

/** Contact columns of a rung: at least 4, or as many as its longest path has contacts. */
export function ldColumnCount(rung: LdRung): number {
  return Math.max(4, ...rung.paths.map((p) => contactsOf(p).length));
}

/** The element shown in a cell: the c-th contact, or the path's output in the output column. */
export function cellElement(rung: LdRung, path: LdPath, col: number): LdElement | undefined {
  if (col === ldColumnCount(rung)) return outputOf(path);
  return contactsOf(path)[col];
}

export function elementAt(doc: LdDocument, c: LdCursor | null): LdElement | undefined {
  if (!c) return undefined;
  const rung = doc.rungs[c.rung];
  const path = rung?.paths[c.path];
  return rung && path ? cellElement(rung, path, c.col) : undefined;
}

/** A cursor kept within the document (after a file is replaced or a path removed), or null without rungs. */
export function clampCursor(doc: LdDocument, c: LdCursor | null): LdCursor | null {
  if (!c || doc.rungs.length === 0) return null;
  const r = Math.min(Math.max(c.rung, 0), doc.rungs.length - 1);
  const rung = doc.rungs[r];
  if (rung.paths.length === 0) return { rung: r, path: 0, col: 0 };
  const p = Math.min(Math.max(c.path, 0), rung.paths.length - 1);
  return { rung: r, path: p, col: Math.min(Math.max(c.col, 0), ldColumnCount(rung)) };
}

export function moveCursor(doc: LdDocument, c: LdCursor | null, key: string): LdCursor | null {
  if (doc.rungs.length === 0) return c;
  if (!c) return { rung: 0, path: 0, col: 0 };
  const rung = doc.rungs[c.rung];
  if (!rung) return clampCursor(doc, c);
  switch (key) {
    case 'ArrowLeft':
      return { ...c, col: Math.max(0, c.col - 1) };
    case 'ArrowRight':
      return { ...c, col: Math.min(ldColumnCount(rung), c.col + 1) };
    case 'ArrowUp': {
      if (c.path > 0) return { ...c, path: c.path - 1 };
      const prev = doc.rungs[c.rung - 1];
      if (!prev) return c;
      return { rung: c.rung - 1, path: Math.max(0, prev.paths.length - 1), col: Math.min(c.col, ldColumnCount(prev)) };
    }
    case 'ArrowDown': {
      if (c.path < rung.paths.length - 1) return { ...c, path: c.path + 1 };
      const next = doc.rungs[c.rung + 1];
      if (!next) return c;
      return { rung: c.rung + 1, path: 0, col: Math.min(c.col, ldColumnCount(next)) };
    }
    default:
      return c;
  }
}

function withPath(doc: LdDocument, r: number, p: number, path: LdPath): LdDocument {
  const rungs = doc.rungs.map((rung, i) =>
    i === r ? { ...rung, paths: rung.paths.map((x, j) => (j === p ? path : x)) } : rung,
  );
  return { ...doc, rungs };
}

export interface LdEdit {
  doc: LdDocument;
  cursor: LdCursor | null;
}

/**
 * Puts an element in: without a cursor (or rungs) as a new rung of its own; else a contact among the
 * cursor path's contacts at the cursor column, a coil or block in place of the path's output.
 * `keepCursor` (drops) leaves an existing cursor where it was.
 */
export function insertElement(doc: LdDocument, c: LdCursor | null, element: LdElement, keepCursor = false): LdEdit {
  const contact = isContact(element.type);
  const cursor = clampCursor(doc, c);
  if (!cursor || doc.rungs[cursor.rung].paths.length === 0) {
    const rung = makeLdRung([makeLdPath([element])]);
    const rungs = [...doc.rungs, rung];
    const col = keepCursor || contact ? 0 : ldColumnCount(rung);
    return { doc: { ...doc, rungs }, cursor: { rung: rungs.length - 1, path: 0, col } };
  }
  const path = doc.rungs[cursor.rung].paths[cursor.path];
  const contacts = contactsOf(path);
  let output = outputOf(path);
  let col: number;
  if (contact) {
    const at = Math.min(cursor.col, contacts.length);
    contacts.splice(at, 0, element);
    col = at;
  } else {
    output = element;
    col = -1;
  }
  const next = withPath(doc, cursor.rung, cursor.path, { ...path, elements: output ? [...contacts, output] : contacts });
  if (col < 0) col = ldColumnCount(next.rungs[cursor.rung]);
  return { doc: next, cursor: keepCursor ? cursor : { ...cursor, col } };
}

export function deleteAtCursor(doc: LdDocument, c: LdCursor | null): LdEdit {
  const cursor = clampCursor(doc, c);
  if (!cursor) return { doc, cursor };
  const rung = doc.rungs[cursor.rung];
  const path = rung.paths[cursor.path];
  if (!path) return { doc, cursor };
  const contacts = contactsOf(path);
  const output = outputOf(path);
  let elements: LdElement[];
  if (cursor.col === ldColumnCount(rung) && output) elements = contacts;
  else if (cursor.col < contacts.length) {
    contacts.splice(cursor.col, 1);
    elements = output ? [...contacts, output] : contacts;
  } else return { doc, cursor };
  if (elements.length > 0) return { doc: withPath(doc, cursor.rung, cursor.path, { ...path, elements }), cursor };
  const paths = rung.paths.filter((_, j) => j !== cursor.path);
  if (paths.length > 0) {
    const next = { ...doc, rungs: doc.rungs.map((x, i) => (i === cursor.rung ? { ...x, paths } : x)) };
    return { doc: next, cursor: clampCursor(next, cursor) };
  }
  const rungs = doc.rungs.filter((_, i) => i !== cursor.rung);
  const next = { ...doc, rungs };
  if (rungs.length === 0) return { doc: next, cursor: null };
  return { doc: next, cursor: { rung: Math.min(cursor.rung, rungs.length - 1), path: 0, col: 0 } };
}

/** Ctrl+Enter: a rung of one empty path after the cursor's rung (at the end without a cursor). */
export function addRung(doc: LdDocument, c: LdCursor | null): LdEdit {
  const cursor = clampCursor(doc, c);
  const at = cursor ? cursor.rung + 1 : doc.rungs.length;
  const rungs = [...doc.rungs];
  rungs.splice(at, 0, makeLdRung([makeLdPath([])]));
  return { doc: { ...doc, rungs }, cursor: { rung: at, path: 0, col: 0 } };
}

/** Ctrl+Shift+Enter: an empty path below the cursor's path; nothing without a cursor. */
export function addPath(doc: LdDocument, c: LdCursor | null): LdEdit | null {
  const cursor = clampCursor(doc, c);
  if (!cursor) return null;
  const rung = doc.rungs[cursor.rung];
  const paths = [...rung.paths];
  const at = Math.min(cursor.path + 1, paths.length);
  paths.splice(at, 0, makeLdPath([]));
  return { doc: { ...doc, rungs: doc.rungs.map((x, i) => (i === cursor.rung ? { ...rung, paths } : x)) }, cursor: { rung: cursor.rung, path: at, col: 0 } };
}

/** Replaces the fields of the element under the cursor. */
export function updateElementAt(doc: LdDocument, c: LdCursor, patch: Partial<LdElement>): LdDocument {
  const target = elementAt(doc, c);
  if (!target) return doc;
  const path = doc.rungs[c.rung].paths[c.path];
  return withPath(doc, c.rung, c.path, { ...path, elements: path.elements.map((e) => (e === target ? { ...e, ...patch } : e)) });
}

/** Instance blocks are named by their instance; functions (MOVE, ADD, GT) by the variable they write. */
export function nameFieldOf(e: LdElement): 'instanceName' | 'variable' {
  return e.type === 'fb_block' && findFbdBlock(e.blockType || 'TON')?.isFunctionBlock ? 'instanceName' : 'variable';
}

/** The input pins of a block that take a constant: all of a function's, all but the powered first of an instance's. */
export function constantPins(e: LdElement): string[] {
  if (e.type !== 'fb_block') return [];
  const def = findFbdBlock(e.blockType || 'TON');
  if (!def) return [];
  const pins = inputPins(def).map((p) => p.name);
  return def.isFunctionBlock ? pins.slice(1) : pins;
}

export type LdRead = { ok: true; doc: LdDocument } | { ok: false; reason: string };

function checkElement(value: unknown, where: string): string | null {
  if (!isObject(value)) return `${where} is not an object`;
  if (typeof value.type !== 'string') return `${where} has no type`;
  for (const key of ['id', 'variable', 'instanceName', 'blockType']) {
    if (value[key] !== undefined && value[key] !== null && typeof value[key] !== 'string') return `${key} of ${where} is not a text`;
  }
  if (value.pinValues !== undefined && value.pinValues !== null && !isObject(value.pinValues)) return `pinValues of ${where} is not an object`;
  return null;
}

/** Reads an ".ld" text for editing; text the editor cannot show faithfully is refused with the reason. */
export function readLdText(text: string): LdRead {
  const read = readJsonObject(text);
  if (!read.ok) return read;
  const value = read.value;
  const rungForm = 'rungs' in value;
  const graphForm = !rungForm && Array.isArray(value.nodes) && Array.isArray(value.edges);
  if (!rungForm && !graphForm) return { ok: false, reason: 'the file has neither rungs nor nodes and edges' };
  if (typeof value.programName !== 'string') return { ok: false, reason: 'programName is missing or not a text' };
  if (graphForm) {
    for (const [i, n] of (value.nodes as unknown[]).entries()) {
      if (!isObject(n) || typeof n.id !== 'string' || !isObject(n.data)) return { ok: false, reason: `node ${i + 1} has no id or data` };
    }
    for (const [i, e] of (value.edges as unknown[]).entries()) {
      if (!isObject(e) || typeof e.source !== 'string' || typeof e.target !== 'string') return { ok: false, reason: `wire ${i + 1} has no source or target` };
    }
  } else {
    if (!Array.isArray(value.rungs)) return { ok: false, reason: 'rungs is not a list' };
    for (const [r, rung] of value.rungs.entries()) {
      if (!isObject(rung) || !Array.isArray(rung.paths)) return { ok: false, reason: `rung ${r + 1} has no list of paths` };
      for (const [p, path] of rung.paths.entries()) {
        if (!isObject(path) || !Array.isArray(path.elements)) return { ok: false, reason: `path ${p + 1} of rung ${r + 1} has no list of elements` };
        for (const [k, e] of path.elements.entries()) {
          const fault = checkElement(e, `element ${k + 1} of path ${p + 1} of rung ${r + 1}`);
          if (fault) return { ok: false, reason: fault };
        }
      }
    }
  }
  let doc: LdDocument;
  try {
    reserveLdIds(value);
    doc = normalizeLdDocument(value);
  } catch (e) {
    return { ok: false, reason: e instanceof Error ? e.message : String(e) };
  }
  return { ok: true, doc };
}
