// Conversion of a sequential function chart into one Structured Text PROGRAM: one BOOL flag per step,
// moved along the transitions once per scan, with the actions driven from the flags.

import {
  MalformedDocument,
  type TranspileDiagnostic,
  type TranspileResult,
  emptyProgram,
  error,
  guardedTranspile,
  hasErrors,
  invalidType,
  isValidIdentifier,
  isValidTypeName,
  optionalText,
  programText,
  refused,
  requireList,
  requireObject,
  varBlock,
  warning,
} from '../common';
import type { SfcDeclaration, SfcDocument } from './document';

interface Action {
  qualifier: string;
  variableName: string;
  expression?: string;
}

interface Node {
  id: string;
  kind: string;
  stepName?: string;
  actions: Action[];
  condition?: string;
  targetStepName?: string;
}

interface Step {
  node: Node;
  number: number;
  flag: string;
}

interface Exit {
  target: Step;
  condition: string;
}

const isStep = (n: Node) => n.kind === 'step' || n.kind === 'initial_step';
const TIMERS = new Set(['TON', 'TOF', 'TP']);

function readAction(value: unknown, where: string): Action {
  const raw = requireObject(value, where);
  return {
    qualifier: typeof raw.qualifier === 'string' ? raw.qualifier : '',
    variableName: typeof raw.variableName === 'string' ? raw.variableName : '',
    expression: optionalText(raw.expression, `expression of ${where}`) || undefined,
  };
}

function readNode(value: unknown, index: number): Node {
  const raw = requireObject(value, `node ${index + 1}`);
  if (typeof raw.id !== 'string') throw new MalformedDocument(`node ${index + 1} has no id`);
  const id = raw.id;
  const data = requireObject(raw.data, `data of node ${id}`);
  const actions =
    data.actions === undefined || data.actions === null
      ? []
      : requireList(data.actions, `actions of node ${id}`).map((a, i) => readAction(a, `action ${i + 1} of node ${id}`));
  return {
    id,
    kind: typeof data.elementType === 'string' ? data.elementType : '',
    stepName: optionalText(data.stepName, `stepName of node ${id}`) || undefined,
    actions,
    condition: typeof data.condition === 'string' ? data.condition : undefined,
    targetStepName: typeof data.targetStepName === 'string' ? data.targetStepName : undefined,
  };
}

function readDeclaration(value: unknown, index: number): SfcDeclaration {
  const raw = requireObject(value, `declaration ${index + 1}`);
  const text = (key: string) => optionalText(raw[key], `${key} of declaration ${index + 1}`);
  return {
    name: text('name') ?? '',
    type: text('type') ?? '',
    initialValue: text('initialValue') || undefined,
    step: text('step') || undefined,
    preset: text('preset') || undefined,
  };
}

function convert(document: SfcDocument): TranspileResult {
  const programName = document.programName;
  const nodes = requireList(document.nodes, 'nodes').map(readNode);
  const links = requireList(document.edges, 'edges').map((value, i) => {
    const raw = requireObject(value, `edge ${i + 1}`);
    if (typeof raw.source !== 'string' || typeof raw.target !== 'string') {
      throw new MalformedDocument(`edge ${typeof raw.id === 'string' ? raw.id : i + 1} has no source or target`);
    }
    return { source: raw.source, target: raw.target };
  });
  const declarations =
    document.declarations === undefined || document.declarations === null
      ? []
      : requireList(document.declarations, 'declarations').map(readDeclaration);
  if (nodes.length === 0) return emptyProgram(programName);
  if (!isValidIdentifier(programName)) return refused([error(`Invalid program name: "${programName}"`)]);

  const byId = new Map<string, Node>();
  for (const node of nodes) if (!byId.has(node.id)) byId.set(node.id, node);
  const outgoing = new Map<string, Node[]>();
  const targetIds = new Map<string, string[]>();
  for (const link of links) {
    const ids = targetIds.get(link.source) ?? [];
    ids.push(link.target);
    targetIds.set(link.source, ids);
    const target = byId.get(link.target);
    if (target === undefined) continue;
    const list = outgoing.get(link.source) ?? [];
    list.push(target);
    outgoing.set(link.source, list);
  }
  const next = (node: Node) => outgoing.get(node.id) ?? [];

  const initials = nodes.filter((n) => n.kind === 'initial_step');
  if (initials.length === 0) return refused([error('SFC must have exactly one initial step')]);
  if (initials.length > 1) return refused([error(`Found ${initials.length} initial steps — exactly one required`)]);

  const diagnostics: TranspileDiagnostic[] = [];
  for (const node of nodes) {
    if (isStep(node) && node.stepName !== undefined && !isValidIdentifier(node.stepName)) {
      diagnostics.push(error(`Invalid step name: "${node.stepName}"`));
    }
  }

  // Parallel branches are drawn but not built: say so rather than let the links do nothing.
  for (const node of nodes) {
    if (node.kind === 'and_diverge' || node.kind === 'and_converge') {
      diagnostics.push(warning(`AND branch at node ${node.id} is not supported`));
    }
  }

  // Numbering: breadth first from the initial step through every kind of node; jumps are not followed.
  const steps: Step[] = [];
  const numbered = new Map<Node, Step>();
  const number = (node: Node) => {
    const step = { node, number: steps.length + 1, flag: `_s${steps.length + 1}` };
    steps.push(step);
    numbered.set(node, step);
  };
  const seen = new Set<string>([initials[0].id]);
  const queue: string[] = [initials[0].id];
  for (let head = 0; head < queue.length; head++) {
    const node = head === 0 ? initials[0] : byId.get(queue[head]);
    if (node !== undefined && isStep(node) && !numbered.has(node)) number(node);
    for (const id of targetIds.get(queue[head]) ?? []) {
      if (seen.has(id)) continue;
      seen.add(id);
      queue.push(id);
    }
  }
  for (const node of nodes) {
    if (!isStep(node) || numbered.has(node)) continue;
    number(node);
    diagnostics.push(warning(`Step "${node.stepName ?? node.id}" is not reachable from the initial step`));
  }

  const stepByName = new Map<string, Step>();
  for (const step of steps) if (step.node.stepName !== undefined) stepByName.set(step.node.stepName, step);

  for (const node of nodes) {
    if (node.kind === 'transition' && (node.condition === undefined || node.condition.trim() === '')) {
      diagnostics.push(error(`Transition at node ${node.id} has no condition`));
    }
    if (node.kind === 'jump') {
      const name = (node.targetStepName ?? '').trim();
      if (name === '') diagnostics.push(error(`Jump at node ${node.id} has no target step name`));
      else if (!stepByName.has(name)) diagnostics.push(error(`Jump target "${name}" does not exist`));
    }
  }

  // Action variables are declared and assigned, so they must be plain names too.
  for (const node of nodes) {
    if (!isStep(node)) continue;
    for (const action of node.actions) {
      if (action.variableName !== '' && !isValidIdentifier(action.variableName)) {
        diagnostics.push(error(`Invalid variable name: "${action.variableName}"`));
      }
    }
  }

  // Declared variables: checked like the chart's own names.
  const declared = new Map<string, SfcDeclaration>();
  for (const d of declarations) {
    if (!isValidIdentifier(d.name)) {
      diagnostics.push(error(`Invalid variable name: "${d.name}"`));
      continue;
    }
    if (!isValidTypeName(d.type)) diagnostics.push(invalidType(d.type, d.name));
    if (declared.has(d.name)) diagnostics.push(error(`Variable "${d.name}" is declared more than once`));
    declared.set(d.name, d);
    if (d.step === undefined) continue;
    if (!TIMERS.has(d.type.toUpperCase())) {
      diagnostics.push(error(`Variable "${d.name}" follows step "${d.step}" but is not a TON, TOF or TP timer`));
    } else if (!stepByName.has(d.step)) {
      diagnostics.push(error(`Timer "${d.name}" follows step "${d.step}", which does not exist`));
    }
  }

  // Exits of every step. A chain of branches that leads back to itself without a step or transition is
  // reported once instead of followed forever.
  const loops = new Set<string>();
  const jumpTarget = (jump: Node) => stepByName.get((jump.targetStepName ?? '').trim());
  /** Depth-first walk guard: a node met again while still being walked is a loop, one already done is skipped. */
  const walker = () => {
    const done = new Set<Node>();
    const walking = new Set<Node>();
    return (node: Node, visit: () => void) => {
      if (walking.has(node)) loops.add(node.id);
      if (walking.has(node) || done.has(node)) return;
      walking.add(node);
      visit();
      walking.delete(node);
      done.add(node);
    };
  };
  const exitsOf = (step: Step): Exit[] => {
    const exits: Exit[] = [];
    const push = (target: Step | undefined, condition: string) => {
      if (target !== undefined) exits.push({ target, condition });
    };
    // The targets after a transition, through any OR convergences; each transition walks them afresh
    // because its own condition goes with every exit.
    const after = (node: Node, condition: string, enter: ReturnType<typeof walker>) => {
      for (const t of next(node)) {
        if (isStep(t)) push(numbered.get(t), condition);
        else if (t.kind === 'jump') push(jumpTarget(t), condition);
        else if (t.kind === 'or_converge') enter(t, () => after(t, condition, enter));
      }
    };
    const enter = walker();
    const transition = (node: Node) => enter(node, () => after(node, node.condition ?? '', walker()));
    const diverge = (node: Node) =>
      enter(node, () => {
        for (const t of next(node)) {
          if (t.kind === 'transition') transition(t);
          else if (t.kind === 'or_diverge') diverge(t);
        }
      });
    for (const t of next(step.node)) {
      if (t.kind === 'transition') transition(t);
      else if (t.kind === 'or_diverge') diverge(t);
      else if (t.kind === 'jump') push(jumpTarget(t), 'TRUE');
      else if (isStep(t)) push(numbered.get(t), 'TRUE');
    }
    return exits;
  };
  const exits = steps.map(exitsOf);
  for (const id of loops) {
    diagnostics.push(error(`Branch at node ${id} leads back to itself without passing a step or transition`));
  }
  if (hasErrors(diagnostics)) return refused(diagnostics);

  for (const step of steps) {
    if (step.node.actions.length === 0) {
      diagnostics.push(warning(`Step "${step.node.stepName ?? step.node.id}" has no actions`));
    }
  }

  const actionVariables: string[] = [];
  for (const step of steps) {
    for (const action of step.node.actions) {
      const v = action.variableName;
      if (v !== '' && !actionVariables.includes(v)) actionVariables.push(v);
    }
  }

  const locals: string[] = [];
  for (const step of steps) locals.push(`    ${step.flag} : BOOL${step.number === 1 ? ' := TRUE' : ''};`);
  for (const step of steps) locals.push(`    ${step.flag}_prev : BOOL;`);
  for (const v of actionVariables) if (!declared.has(v)) locals.push(`    ${v} : BOOL;`);
  for (const d of declared.values()) {
    locals.push(`    ${d.name} : ${d.type}${d.initialValue !== undefined ? ` := ${d.initialValue}` : ''};`);
  }

  const statements: string[] = [];
  for (const step of steps) statements.push(`    ${step.flag}_prev := ${step.flag};`);
  for (const d of declared.values()) {
    const followed = d.step === undefined ? undefined : stepByName.get(d.step);
    if (followed === undefined) continue;
    const preset = d.preset !== undefined ? `, PT := ${d.preset}` : '';
    statements.push(`    ${d.name}(IN := ${followed.flag}${preset});`);
  }
  steps.forEach((step, i) => {
    for (const exit of exits[i]) {
      statements.push(
        `    IF ${step.flag} AND (${exit.condition}) THEN`,
        `        ${step.flag} := FALSE;`,
        `        ${exit.target.flag} := TRUE;`,
        '    END_IF;',
      );
    }
  });
  for (const step of steps) {
    const f = step.flag;
    for (const action of step.node.actions) {
      const v = action.variableName;
      if (v === '') continue;
      const s = action.expression ?? `${v} := TRUE`;
      if (action.qualifier === 'N') statements.push(`    ${v} := ${f};`);
      else if (action.qualifier === 'S') statements.push(`    IF ${f} AND NOT ${f}_prev THEN ${v} := TRUE; END_IF;`);
      else if (action.qualifier === 'R') statements.push(`    IF ${f} AND NOT ${f}_prev THEN ${v} := FALSE; END_IF;`);
      else if (action.qualifier === 'P1') statements.push(`    IF ${f} AND NOT ${f}_prev THEN ${s}; END_IF;`);
      else if (action.qualifier === 'P0') statements.push(`    IF NOT ${f} AND ${f}_prev THEN ${s}; END_IF;`);
    }
  }

  return { source: programText(programName, [varBlock('VAR', locals)], statements), diagnostics };
}

/** Converts a parsed ".sfc" document; broken documents end as an error diagnostic, never as an exception. */
export function transpileSfcToSt(document: unknown): TranspileResult {
  return guardedTranspile<SfcDocument>('SFC', document, convert);
}
