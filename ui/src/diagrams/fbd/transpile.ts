// Conversion of a function block diagram into one Structured Text PROGRAM.

import {
  MalformedDocument,
  type TranspileDiagnostic,
  type TranspileResult,
  emptyProgram,
  error,
  guardedTranspile,
  hasErrors,
  identifierPart,
  invalidType,
  isObject,
  isValidIdentifier,
  isValidTypeName,
  optionalText,
  programText,
  readPinValues,
  refused,
  requireList,
  requireObject,
  varBlock,
  warning,
} from '../common';
import {
  type FbdBlockDef,
  bistableStatement,
  fillTemplate,
  findFbdBlock,
  inputPins,
  isBistable,
  outputPins,
} from './blocks';
import type { FbdDocument } from './document';

export interface TopoSortResult {
  order: string[];
  cycle: boolean;
}

/**
 * Execution order of the nodes (Kahn's algorithm, first in first out, ties broken by node order).
 * `cycle` is set when not every node could be ordered, which also catches two nodes sharing an id.
 */
export function topoSortBlocks(
  nodes: readonly { id: string }[],
  edges: readonly { source: string; target: string }[],
): TopoSortResult {
  const inDegree = new Map<string, number>();
  const successors = new Map<string, string[]>();
  for (const node of nodes) {
    inDegree.set(node.id, 0);
    successors.set(node.id, []);
  }
  for (const edge of edges) {
    const next = successors.get(edge.source);
    if (next === undefined || !inDegree.has(edge.target)) continue;
    next.push(edge.target);
    inDegree.set(edge.target, (inDegree.get(edge.target) ?? 0) + 1);
  }
  const queue: string[] = [];
  for (const [id, degree] of inDegree) if (degree === 0) queue.push(id);
  const order: string[] = [];
  for (let head = 0; head < queue.length; head++) {
    const id = queue[head];
    order.push(id);
    for (const next of successors.get(id) ?? []) {
      const degree = (inDegree.get(next) ?? 0) - 1;
      inDegree.set(next, degree);
      if (degree === 0) queue.push(next);
    }
  }
  return { order, cycle: order.length !== nodes.length };
}

interface Node {
  id: string;
  blockType: string;
  label: string;
  def?: FbdBlockDef;
  instanceName?: string;
  pinValues: Record<string, string>;
  variableName?: string;
  variableType?: string;
}

interface Wire {
  id: string;
  source: string;
  target: string;
  sourcePin: string;
  targetPin: string;
}

const isInputPin = (n: Node) => n.blockType === 'INPUT_PIN';
const isOutputPin = (n: Node) => n.blockType === 'OUTPUT_PIN';
const isPin = (n: Node) => isInputPin(n) || isOutputPin(n);

function readNode(value: unknown, index: number): Node {
  const raw = requireObject(value, `node ${index + 1}`);
  if (typeof raw.id !== 'string') throw new MalformedDocument(`node ${index + 1} has no id`);
  const id = raw.id;
  const data = requireObject(raw.data, `data of node ${id}`);
  const blockType = typeof data.blockType === 'string' ? data.blockType : '';
  const def = findFbdBlock(blockType);
  const pinValues = readPinValues(data.pinValues, `node ${id}`);
  if (pinValues === undefined && def !== undefined && blockType !== 'INPUT_PIN' && blockType !== 'OUTPUT_PIN') {
    throw new MalformedDocument(`node ${id} has no pinValues`);
  }
  const node: Node = {
    id,
    blockType,
    label: typeof data.label === 'string' ? data.label : blockType,
    def,
    instanceName: optionalText(data.instanceName, `instanceName of node ${id}`) || undefined,
    variableName: optionalText(data.variableName, `variableName of node ${id}`) || undefined,
    variableType: optionalText(data.variableType, `variableType of node ${id}`) || undefined,
    pinValues: pinValues ?? {},
  };
  return node;
}

function handle(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function readWire(value: unknown, index: number): Wire {
  const raw = requireObject(value, `edge ${index + 1}`);
  const id = typeof raw.id === 'string' ? raw.id : String(index + 1);
  if (typeof raw.source !== 'string' || typeof raw.target !== 'string') {
    throw new MalformedDocument(`edge ${id} has no source or target`);
  }
  const data = isObject(raw.data) ? raw.data : {};
  return {
    id,
    source: raw.source,
    target: raw.target,
    sourcePin: handle(data.sourcePin) ?? handle(raw.sourceHandle) ?? 'OUT',
    targetPin: handle(data.targetPin) ?? handle(raw.targetHandle) ?? '',
  };
}

function nameRule(kind: string, name: string): string {
  return `Invalid ${kind} name: "${name}" — must match [A-Za-z_][A-Za-z0-9_]*`;
}

function convert(document: FbdDocument): TranspileResult {
  const programName = document.programName;
  const nodes = requireList(document.nodes, 'nodes').map(readNode);
  const wires = requireList(document.edges, 'edges').map(readWire);
  if (nodes.length === 0) return emptyProgram(programName);

  const diagnostics: TranspileDiagnostic[] = [];
  if (!isValidIdentifier(programName)) diagnostics.push(error(`Invalid program name: "${programName}"`));

  const { order, cycle } = topoSortBlocks(nodes, wires);
  if (cycle) {
    diagnostics.push(error('Diagram contains a cycle — FBD execution order must be acyclic'));
    return refused(diagnostics);
  }

  const byId = new Map<string, Node>();
  for (const node of nodes) byId.set(node.id, node);
  const incoming = new Map<string, Wire[]>();
  for (const wire of wires) {
    const list = incoming.get(wire.target) ?? [];
    list.push(wire);
    incoming.set(wire.target, list);
  }
  const leaving = (id: string) => wires.filter((w) => w.source === id);
  const instanceOf = (n: Node) => n.instanceName ?? `__fb_${identifierPart(n.id)}`;

  // Name checks. A pin without a name that a wire uses could only produce an undeclared name.
  for (const node of nodes) {
    if (isPin(node) && node.variableName !== undefined && !isValidIdentifier(node.variableName)) {
      diagnostics.push(error(nameRule('variable', node.variableName)));
    }
    // The type goes into the declaration as written.
    if (isPin(node) && node.variableName !== undefined && node.variableType !== undefined && !isValidTypeName(node.variableType)) {
      diagnostics.push(invalidType(node.variableType, node.variableName));
    }
    if (node.instanceName !== undefined && !isValidIdentifier(node.instanceName)) {
      diagnostics.push(error(nameRule('instance', node.instanceName)));
    }
    if (isInputPin(node) && node.variableName === undefined && leaving(node.id).some((w) => byId.has(w.target))) {
      diagnostics.push(error(`Input pin ${node.id} has no variable name`));
    }
    if (isOutputPin(node) && node.variableName === undefined && (incoming.get(node.id) ?? []).some((w) => byId.has(w.source))) {
      diagnostics.push(error(`Output pin ${node.id} has no variable name`));
    }
  }
  for (const wire of wires) {
    if (!byId.has(wire.source) && byId.has(wire.target)) {
      diagnostics.push(error(`Wire ${wire.id} comes from node "${wire.source}", which does not exist`));
    }
    // A block's output is read by the name of the pin the wire leaves, so only its own output pins will do.
    const source = byId.get(wire.source);
    if (source?.def !== undefined && !isInputPin(source) && byId.has(wire.target) && !outputPins(source.def).some((p) => p.name === wire.sourcePin)) {
      diagnostics.push(error(`Wire ${wire.id} leaves node "${source.id}" at pin "${wire.sourcePin}", which its block does not have`));
    }
  }
  if (hasErrors(diagnostics)) return refused(diagnostics);

  // Declarations: each variable once, an input pin's section winning over an output pin's.
  const inputs = new Map<string, string>();
  const outputs = new Map<string, string>();
  const instances: string[] = [];
  for (const node of nodes) {
    if (node.def === undefined) continue;
    const type = node.variableType ?? 'BOOL';
    if (isInputPin(node) && node.variableName !== undefined) {
      if (!inputs.has(node.variableName)) inputs.set(node.variableName, type);
    } else if (isOutputPin(node) && node.variableName !== undefined) {
      if (!outputs.has(node.variableName)) outputs.set(node.variableName, type);
    } else if (node.def.isFunctionBlock) {
      const type = isBistable(node.blockType) ? 'BOOL' : node.blockType;
      instances.push(`    ${instanceOf(node)} : ${type};`);
    }
  }

  // Names standing for block outputs.
  const temporaries = new Map<string, { name: string; type: string }[]>();
  let temporaryCount = 0;
  const names = new Map<string, string>();
  const firstOutputPin = (node: Node, pin: string): Node | undefined => {
    for (const wire of leaving(node.id)) {
      const target = byId.get(wire.target);
      if (wire.sourcePin === pin && target !== undefined && isOutputPin(target)) return target;
    }
    return undefined;
  };
  const outputName = (nodeId: string, pin: string): string => {
    const key = `${nodeId}\u0000${pin}`;
    const known = names.get(key);
    if (known !== undefined) return known;
    const node = byId.get(nodeId);
    let name: string;
    if (node === undefined) name = '__unknown';
    else if (isInputPin(node)) name = node.variableName ?? `__input_${node.id}`;
    else if (node.def?.isFunctionBlock) name = isBistable(node.blockType) ? instanceOf(node) : `${instanceOf(node)}.${pin}`;
    else {
      const target = firstOutputPin(node, pin);
      if (target !== undefined) name = target.variableName ?? `__output_${target.id}`;
      else {
        temporaryCount += 1;
        name = `__t${temporaryCount}`;
        const type = node.def?.pins.find((p) => p.name === pin && p.direction === 'output')?.dataType ?? 'BOOL';
        const list = temporaries.get(node.id) ?? [];
        list.push({ name, type });
        temporaries.set(node.id, list);
      }
    }
    names.set(key, name);
    return name;
  };

  const statements: string[] = [];
  for (const id of order) {
    const node = byId.get(id);
    const def = node?.def;
    if (node === undefined || def === undefined || isInputPin(node)) continue;
    const wiresIn = incoming.get(node.id) ?? [];
    if (isOutputPin(node)) {
      // A wire straight from an input pin: the output follows the input.
      for (const wire of wiresIn) {
        const source = byId.get(wire.source);
        if (source !== undefined && isInputPin(source) && node.variableName !== undefined) {
          statements.push(`    ${node.variableName} := ${outputName(source.id, wire.sourcePin)};`);
        }
      }
      continue;
    }
    const values: Record<string, string | undefined> = {};
    const wired = new Set<string>();
    for (const wire of wiresIn) {
      values[wire.targetPin] = outputName(wire.source, wire.sourcePin);
      wired.add(wire.targetPin);
    }
    for (const [pin, text] of Object.entries(node.pinValues)) {
      if (!wired.has(pin) && text !== '') values[pin] = text;
    }
    const outs = outputPins(def);
    if (def.isFunctionBlock) {
      const instance = instanceOf(node);
      if (isBistable(node.blockType)) {
        statements.push(`    ${bistableStatement(node.blockType, instance, values)}`);
      } else {
        const args = inputPins(def)
          .filter((p) => values[p.name] !== undefined)
          .map((p) => `${p.name} := ${values[p.name]}`);
        statements.push(`    ${instance}(${args.join(', ')});`);
      }
      for (const pin of outs) {
        for (const wire of leaving(node.id)) {
          const target = byId.get(wire.target);
          if (wire.sourcePin !== pin.name || target === undefined || !isOutputPin(target)) continue;
          if (target.variableName !== undefined) {
            statements.push(`    ${target.variableName} := ${outputName(node.id, pin.name)};`);
          }
        }
      }
    } else if (outs.length > 0) {
      for (const pin of outs) values[pin.name] = outputName(node.id, pin.name);
      statements.push(`    ${fillTemplate(def.stTemplate, values, '__unconnected')}`);
      // Further output pins on the same output receive a copy of the one the block writes.
      for (const pin of outs) {
        const written = values[pin.name];
        for (const wire of leaving(node.id)) {
          const target = byId.get(wire.target);
          if (wire.sourcePin !== pin.name || target === undefined || !isOutputPin(target)) continue;
          const name = target.variableName;
          if (name !== undefined && name !== written) statements.push(`    ${name} := ${written};`);
        }
      }
    }
  }

  for (const node of nodes) {
    if (node.def === undefined || isPin(node)) continue;
    const wired = new Set((incoming.get(node.id) ?? []).map((w) => w.targetPin));
    for (const pin of inputPins(node.def)) {
      if (!wired.has(pin.name) && !node.pinValues[pin.name]) {
        diagnostics.push(warning(`Block "${node.label}" pin "${pin.name}" is not connected`));
      }
    }
  }

  const declare = (entries: Iterable<[string, string]>) => [...entries].map(([n, t]) => `    ${n} : ${t};`);
  const locals = [...instances];
  for (const list of temporaries.values()) for (const t of list) locals.push(`    ${t.name} : ${t.type};`);
  const source = programText(
    programName,
    [
      varBlock('VAR_INPUT', declare(inputs)),
      varBlock('VAR_OUTPUT', declare([...outputs].filter(([n]) => !inputs.has(n)))),
      varBlock('VAR', locals),
    ],
    statements,
  );
  return { source, diagnostics };
}

/** Converts a parsed ".fbd" document; broken documents end as an error diagnostic, never as an exception. */
export function transpileFbdToSt(document: unknown): TranspileResult {
  return guardedTranspile<FbdDocument>('FBD', document, convert);
}
