// Reading the older node-and-wire form of a ladder diagram into rungs.

import { isObject } from '../common';
import { type LdDocument, type LdElement, type LdRung, isRungOutput, nextLdId } from './document';

export interface LdGraphNode {
  id: string;
  data: {
    elementType: string;
    variableName?: string;
    variableType?: string;
    registerType?: string;
    registerNumber?: number;
    blockType?: string;
    instanceName?: string;
    pinValues?: Record<string, string>;
  };
}

export interface LdGraph {
  programName: string;
  nodes: LdGraphNode[];
  edges: { source: string; target: string }[];
}

/** Guards against graphs whose number of simple paths explodes (every parallel pair doubles it). */
export const MAX_LD_GRAPH_PATHS = 10000;

function elementType(node: LdGraphNode | undefined): string | undefined {
  const data = node !== undefined && isObject(node.data) ? node.data : undefined;
  return typeof data?.elementType === 'string' ? data.elementType : undefined;
}

/**
 * Every simple way from a left rail to a right rail becomes a path of the rung of the first output element
 * met on it; so a parallel branch becomes a full path of its own. Ids are drawn fresh from the page counter.
 */
export function convertLdGraphToRungs(graph: LdGraph): LdDocument {
  const nodes = Array.isArray(graph.nodes) ? graph.nodes.filter((n) => isObject(n)) : [];
  const edges = Array.isArray(graph.edges) ? graph.edges.filter((e) => isObject(e)) : [];
  const byId = new Map<string, LdGraphNode>();
  for (const node of nodes) byId.set(node.id, node);
  const outgoing = new Map<string, string[]>();
  const incoming = new Map<string, string[]>();
  const link = (from: Map<string, string[]>, key: string, to: string) => {
    const list = from.get(key);
    if (list) list.push(to);
    else from.set(key, [to]);
  };
  for (const edge of edges) {
    link(outgoing, edge.source, edge.target);
    link(incoming, edge.target, edge.source);
  }

  // Only nodes from which some right rail can be reached are worth walking into: without this, every way
  // into a dead end (an unfinished rung) would be walked, and their number doubles with each parallel pair.
  const leadsToRail = new Set(nodes.filter((n) => elementType(n) === 'right_rail').map((n) => n.id));
  const pending = [...leadsToRail];
  while (pending.length > 0) {
    for (const source of incoming.get(pending.pop() as string) ?? []) {
      if (!leadsToRail.has(source)) {
        leadsToRail.add(source);
        pending.push(source);
      }
    }
  }

  let found = 0;
  const pathsFrom = (id: string, way: Set<string>): string[][] => {
    if (elementType(byId.get(id)) === 'right_rail') {
      found += 1;
      if (found > MAX_LD_GRAPH_PATHS) throw new Error(`Ladder graph has more than ${MAX_LD_GRAPH_PATHS} paths`);
      return [[]];
    }
    const result: string[][] = [];
    for (const target of outgoing.get(id) ?? []) {
      if (way.has(target) || !leadsToRail.has(target)) continue;
      way.add(target);
      for (const rest of pathsFrom(target, way)) result.push([target, ...rest]);
      way.delete(target);
    }
    return result;
  };

  const groups = new Map<string, string[][]>();
  for (const rail of nodes) {
    if (elementType(rail) !== 'left_rail') continue;
    for (const path of pathsFrom(rail.id, new Set([rail.id]))) {
      const output = path.find((id) => {
        const type = elementType(byId.get(id));
        return type !== undefined && isRungOutput(type);
      });
      if (output === undefined) continue;
      const group = groups.get(output) ?? [];
      group.push(path);
      groups.set(output, group);
    }
  }

  const rungs: LdRung[] = [];
  for (const paths of groups.values()) {
    const rung: LdRung = { id: nextLdId('r'), paths: [] };
    for (const path of paths) {
      const pathId = nextLdId('p');
      const elements: LdElement[] = [];
      for (const id of path) {
        const node = byId.get(id);
        const type = elementType(node);
        if (node === undefined || type === undefined || type === 'left_rail' || type === 'right_rail') continue;
        const data = node.data;
        const element: LdElement = { id: nextLdId('e'), type };
        if (data.variableName !== undefined) element.variable = data.variableName;
        if (data.variableType !== undefined) element.variableType = data.variableType;
        if (data.registerType !== undefined) element.registerType = data.registerType;
        if (data.registerNumber !== undefined) element.registerNumber = data.registerNumber;
        if (data.blockType !== undefined) element.blockType = data.blockType;
        if (data.instanceName !== undefined) element.instanceName = data.instanceName;
        if (data.pinValues !== undefined) element.pinValues = data.pinValues;
        elements.push(element);
      }
      if (elements.length > 0) rung.paths.push({ id: pathId, elements });
    }
    if (rung.paths.length > 0) rungs.push(rung);
  }
  return { version: '2.0', programName: graph.programName, rungs };
}

/** What the ladder editor makes of a file's parsed JSON. */
export function normalizeLdDocument(value: unknown): LdDocument {
  if (isObject(value) && 'rungs' in value) return value as unknown as LdDocument;
  if (isObject(value) && 'nodes' in value && 'edges' in value) {
    return convertLdGraphToRungs(value as unknown as LdGraph);
  }
  return { version: '2.0', programName: 'Unknown', rungs: [] };
}
