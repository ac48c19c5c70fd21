// Reading and writing the node-and-link documents of the block diagram and chart editors. A text the
// editor cannot show faithfully is refused with its reason (and never written over); writing keeps every
// field the file has and adds none of the canvas's own (measured sizes, selection).

import { isObject } from '../common';

export type Json = Record<string, unknown>;

export interface GraphNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: Json;
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  data?: Json;
}

export interface GraphDocument extends Json {
  programName: string;
  nodes: Json[];
  edges: Json[];
}

export type GraphRead =
  | { ok: true; doc: GraphDocument; nodes: GraphNode[]; edges: GraphEdge[] }
  | { ok: false; reason: string };

const isPoint = (p: unknown): p is { x: number; y: number } =>
  isObject(p) && typeof p.x === 'number' && Number.isFinite(p.x) && typeof p.y === 'number' && Number.isFinite(p.y);

const optionalHandle = (v: unknown) => v === undefined || v === null || typeof v === 'string';

/** A diagram file's JSON object, or the reason it is none. */
export function readJsonObject(text: string): { ok: true; value: Json } | { ok: false; reason: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { ok: false, reason: `not JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  return isObject(value) ? { ok: true, value } : { ok: false, reason: 'the file is not a JSON object' };
}

export function readGraphText(text: string): GraphRead {
  const read = readJsonObject(text);
  if (!read.ok) return read;
  const value = read.value;
  if (typeof value.programName !== 'string') return { ok: false, reason: 'programName is missing or not a text' };
  if (!Array.isArray(value.nodes)) return { ok: false, reason: 'nodes is not a list' };
  if (!Array.isArray(value.edges)) return { ok: false, reason: 'edges is not a list' };
  if (value.declarations !== undefined && !Array.isArray(value.declarations)) return { ok: false, reason: 'declarations is not a list' };
  const nodes: GraphNode[] = [];
  const ids = new Set<string>();
  for (const [i, n] of value.nodes.entries()) {
    if (!isObject(n) || typeof n.id !== 'string' || n.id === '') return { ok: false, reason: `node ${i + 1} has no id` };
    if (ids.has(n.id)) return { ok: false, reason: `node id "${n.id}" is used twice` };
    ids.add(n.id);
    if (!isPoint(n.position)) return { ok: false, reason: `node "${n.id}" has no position` };
    if (!isObject(n.data)) return { ok: false, reason: `node "${n.id}" has no data` };
    nodes.push({ id: n.id, type: typeof n.type === 'string' ? n.type : '', position: { x: n.position.x, y: n.position.y }, data: n.data });
  }
  const edges: GraphEdge[] = [];
  const edgeIds = new Set<string>();
  for (const [i, e] of value.edges.entries()) {
    if (!isObject(e) || typeof e.id !== 'string' || e.id === '') return { ok: false, reason: `link ${i + 1} has no id` };
    if (edgeIds.has(e.id)) return { ok: false, reason: `link id "${e.id}" is used twice` };
    edgeIds.add(e.id);
    if (typeof e.source !== 'string' || typeof e.target !== 'string') return { ok: false, reason: `link "${e.id}" has no source or target` };
    if (!optionalHandle(e.sourceHandle) || !optionalHandle(e.targetHandle)) return { ok: false, reason: `link "${e.id}" has a handle that is not a text` };
    if (e.data !== undefined && e.data !== null && !isObject(e.data)) return { ok: false, reason: `link "${e.id}" has data that is not an object` };
    const edge: GraphEdge = { id: e.id, source: e.source, target: e.target, sourceHandle: e.sourceHandle as string | null | undefined, targetHandle: e.targetHandle as string | null | undefined };
    if (isObject(e.data)) edge.data = e.data;
    edges.push(edge);
  }
  return { ok: true, doc: value as GraphDocument, nodes, edges };
}

/** "node-{m+1}" with m the largest number among the ids of that form (any number of digits). */
export function nextNodeId(nodes: readonly { id: string }[]): string {
  let m = 0n;
  for (const n of nodes) {
    const match = /^node-(\d+)$/.exec(n.id);
    if (match && BigInt(match[1]) > m) m = BigInt(match[1]);
  }
  return `node-${m + 1n}`;
}

/** The link id the editors form: "xy-edge__" source, source handle, "-", target, target handle. */
export function linkId(source: string, sourceHandle: string | null | undefined, target: string, targetHandle: string | null | undefined): string {
  return `xy-edge__${source}${sourceHandle ?? ''}-${target}${targetHandle ?? ''}`;
}

export function sameLink(a: GraphEdge, b: GraphEdge): boolean {
  return a.source === b.source && a.target === b.target && (a.sourceHandle ?? null) === (b.sourceHandle ?? null) && (a.targetHandle ?? null) === (b.targetHandle ?? null);
}

/**
 * The document as text with its nodes and links taken from the editor: records read from the file keep
 * every field they had (their own `type` among them), with position, data and links brought up to date.
 */
export function writeGraphText(
  doc: Json,
  nodes: readonly { id: string; type?: string; position: { x: number; y: number }; data: unknown }[],
  edges: readonly GraphEdge[],
  originals: { nodes: ReadonlyMap<string, Json>; edges: ReadonlyMap<string, Json> },
): string {
  const outNodes = nodes.map((n) => {
    const o = originals.nodes.get(n.id);
    return { ...(o ?? {}), id: n.id, type: o ? o.type : n.type, position: { x: n.position.x, y: n.position.y }, data: n.data };
  });
  const outEdges = edges.map((e) => {
    const o = originals.edges.get(e.id);
    const out: Json = { ...(o ?? {}), id: e.id, source: e.source, target: e.target, sourceHandle: e.sourceHandle ?? null, targetHandle: e.targetHandle ?? null };
    if (e.data !== undefined) out.data = e.data;
    if (o && !('sourceHandle' in o) && e.sourceHandle == null) delete out.sourceHandle;
    if (o && !('targetHandle' in o) && e.targetHandle == null) delete out.targetHandle;
    return out;
  });
  return JSON.stringify({ ...doc, nodes: outNodes, edges: outEdges }, null, 2);
}

export function originalsOf(doc: GraphDocument): { nodes: Map<string, Json>; edges: Map<string, Json> } {
  return {
    nodes: new Map(doc.nodes.map((n) => [n.id as string, n])),
    edges: new Map(doc.edges.map((e) => [e.id as string, e])),
  };
}

/** A key press meant for a field of the page rather than for the editor. */
export function isTextTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  return el.isContentEditable || el.closest('input, textarea, select') !== null;
}
