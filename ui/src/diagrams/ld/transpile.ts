// Conversion of a ladder diagram into one Structured Text PROGRAM: contacts of a path are ANDed, the
// paths of a rung ORed, and the rung's output element acts on the result.

import {
  type TranspileDiagnostic,
  type TranspileResult,
  emptyProgram,
  error,
  guardedTranspile,
  hasErrors,
  identifierPart,
  invalidType,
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
import { fillTemplate, findFbdBlock, inputPins, isBistable, outputPins } from '../fbd/blocks';
import { type LdDocument, type LdElement, isCoil, isContact } from './document';

const REFERENCE = /^[A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_]*$/;

/** A contact may read a function block output such as "delay.Q"; it is used verbatim, never declared. */
function isReference(name: string): boolean {
  return REFERENCE.test(name);
}

interface Rung {
  id: string;
  label?: string;
  paths: LdElement[][];
}

function readElement(value: unknown, where: string): LdElement {
  const raw = requireObject(value, where);
  const id = typeof raw.id === 'string' ? raw.id : where.replace(/\W+/g, '_');
  const text = (key: string) => optionalText(raw[key], `${key} of element ${id}`);
  const element: LdElement = { id, type: typeof raw.type === 'string' ? raw.type : '' };
  element.variable = text('variable');
  element.variableType = text('variableType');
  element.registerType = text('registerType');
  element.blockType = text('blockType');
  element.instanceName = text('instanceName');
  element.pinValues = readPinValues(raw.pinValues, `element ${id}`);
  return element;
}

function readRungs(document: LdDocument): Rung[] {
  return requireList(document.rungs, 'rungs').map((value, r) => {
    const rung = requireObject(value, `rung ${r + 1}`);
    const id = typeof rung.id === 'string' ? rung.id : `rung ${r + 1}`;
    const paths = requireList(rung.paths, `paths of rung ${id}`).map((p, i) => {
      const path = requireObject(p, `path ${i + 1} of rung ${id}`);
      return requireList(path.elements, `elements of path ${i + 1} of rung ${id}`).map((e, j) =>
        readElement(e, `element ${j + 1} of path ${i + 1} of rung ${id}`),
      );
    });
    return { id, label: optionalText(rung.label, `label of rung ${id}`) || undefined, paths };
  });
}

function convert(document: LdDocument): TranspileResult {
  const programName = document.programName;
  const rungs = readRungs(document);
  if (rungs.length === 0) return emptyProgram(programName);

  const diagnostics: TranspileDiagnostic[] = [];
  if (!isValidIdentifier(programName)) diagnostics.push(error(`Invalid program name: "${programName}"`));
  for (const rung of rungs) {
    for (const path of rung.paths) {
      for (const e of path) {
        const v = e.variable;
        if (v && !isValidIdentifier(v) && !(isContact(e.type) && isReference(v))) {
          diagnostics.push(error(`Invalid variable name: "${v}"`));
        }
        if (e.instanceName && !isValidIdentifier(e.instanceName)) {
          diagnostics.push(error(`Invalid instance name: "${e.instanceName}"`));
        }
        // The type goes into the declaration of the variable as written.
        if (v && e.variableType && !isValidTypeName(e.variableType)) diagnostics.push(invalidType(e.variableType, v));
      }
    }
  }
  if (hasErrors(diagnostics)) return refused(diagnostics);

  const inputs: string[] = [];
  const outputs: string[] = [];
  const internals = new Map<string, string>();
  const instances: { name: string; type: string }[] = [];
  const triggers: { name: string; clk: string }[] = [];
  const addOnce = (list: string[], name: string) => {
    if (!list.includes(name)) list.push(name);
  };
  const declare = (e: LdElement) => {
    const v = e.variable;
    if (!v || isReference(v)) return;
    if (isContact(e.type) && e.registerType === 'X') addOnce(inputs, v);
    else if (isCoil(e.type) && e.registerType === 'Y') addOnce(outputs, v);
    else internals.set(v, e.variableType ?? 'BOOL');
  };
  const contactExpression = (e: LdElement): string => {
    const v = e.variable || `__var_${identifierPart(e.id)}`;
    if (e.type === 'contact_nc') return `NOT ${v}`;
    if (e.type === 'contact_re' || e.type === 'contact_fe') {
      const name = `__${e.type === 'contact_re' ? 'rtrig' : 'ftrig'}_${triggers.length + 1}`;
      triggers.push({ name, clk: v });
      return `${name}.Q`;
    }
    return v;
  };

  const statements: string[] = [];
  for (const rung of rungs) {
    const rungName = rung.label ?? rung.id;
    const terms: string[] = [];
    let output: LdElement | undefined;
    for (const path of rung.paths) {
      const contacts: string[] = [];
      for (const e of path) {
        if (isContact(e.type)) {
          declare(e);
          contacts.push(contactExpression(e));
        } else if (isCoil(e.type)) {
          declare(e);
          output = e;
        } else if (e.type === 'fb_block') {
          output = e;
        }
      }
      if (contacts.length > 0) terms.push(contacts.join(' AND '));
    }
    const condition = terms.length === 0 ? 'TRUE' : terms.length === 1 ? terms[0] : `(${terms.join(' OR ')})`;
    if (output === undefined) {
      diagnostics.push(warning(`Rung "${rungName}" has no output`));
      continue;
    }
    if (isCoil(output.type)) {
      const o = output.variable || `__coil_${identifierPart(output.id)}`;
      if (output.type === 'coil') statements.push(`    ${o} := ${condition};`);
      else if (output.type === 'coil_set') statements.push(`    IF ${condition} THEN ${o} := TRUE; END_IF;`);
      else if (output.type === 'coil_reset') statements.push(`    IF ${condition} THEN ${o} := FALSE; END_IF;`);
      else {
        statements.push(`    IF ${condition} THEN ${o} := NOT ${o}; END_IF;`);
        diagnostics.push(warning(`Toggle coil "${o}" toggles every scan cycle — consider using R_TRIG`));
      }
      continue;
    }

    const type = output.blockType || 'TON';
    const def = findFbdBlock(type);
    const what = `Block "${type}" in rung "${rungName}"`;
    const pinValues = output.pinValues ?? {};
    if (def === undefined || outputPins(def).length === 0 || inputPins(def).length === 0) {
      diagnostics.push(warning(`${what} is not a known block type — rung skipped`));
    } else if (isBistable(type)) {
      diagnostics.push(error(`${what} is not supported in ladder diagrams — use set and reset coils`));
    } else if (def.isFunctionBlock) {
      // The rung's power flows into the block's first input (IN of timers, CU of CTU, CD of CTD, CLK of edges).
      const instance = output.instanceName || `__fb_${identifierPart(output.id)}`;
      instances.push({ name: instance, type });
      const power = inputPins(def)[0].name;
      const args = inputPins(def).flatMap((p) => {
        if (p.name === power) return [`${p.name} := ${condition}`];
        const value = pinValues[p.name];
        return value ? [`${p.name} := ${value}`] : [];
      });
      statements.push(`    ${instance}(${args.join(', ')});`);
    } else {
      // A function has no instance: the rung enables it, its inputs are constants and its result goes
      // to the element's variable.
      const result = outputPins(def)[0];
      const target = output.variable;
      const values: Record<string, string> = {};
      let complete = true;
      if (!target) {
        diagnostics.push(error(`${what} has no output variable`));
        complete = false;
      }
      for (const pin of inputPins(def)) {
        const value = pinValues[pin.name];
        if (value) values[pin.name] = value;
        else {
          diagnostics.push(error(`${what} has no value for pin "${pin.name}"`));
          complete = false;
        }
      }
      if (complete && target) {
        internals.set(target, output.variableType ?? result.dataType);
        values[result.name] = target;
        const statement = fillTemplate(def.stTemplate, values, '');
        statements.push(condition === 'TRUE' ? `    ${statement}` : `    IF ${condition} THEN ${statement} END_IF;`);
      }
    }
  }
  if (hasErrors(diagnostics)) return refused(diagnostics);

  for (const trigger of triggers) statements.unshift(`    ${trigger.name}(CLK := ${trigger.clk});`);

  const outputsOnly = outputs.filter((n) => !inputs.includes(n));
  const locals = [...internals]
    .filter(([n]) => !inputs.includes(n) && !outputs.includes(n))
    .map(([n, t]) => `    ${n} : ${t};`);
  for (const i of instances) locals.push(`    ${i.name} : ${i.type};`);
  for (const t of triggers) locals.push(`    ${t.name} : ${t.name.includes('ftrig') ? 'F_TRIG' : 'R_TRIG'};`);
  const source = programText(
    programName,
    [
      varBlock('VAR_INPUT', inputs.map((n) => `    ${n} : BOOL;`)),
      varBlock('VAR_OUTPUT', outputsOnly.map((n) => `    ${n} : BOOL;`)),
      varBlock('VAR', locals),
    ],
    statements,
  );
  return { source, diagnostics };
}

/** Converts a parsed ".ld" document in rung form; broken documents end as an error diagnostic. */
export function transpileLdToSt(document: unknown): TranspileResult {
  return guardedTranspile<LdDocument>('LD', document, convert);
}
