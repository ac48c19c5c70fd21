// The node views of the chart editor. Each edits its node through the "sfc:update-node" event.

import { Handle, Position, type NodeProps } from '@xyflow/react';
import { memo } from 'react';
import { updateNode } from '../canvas/GraphEditor';
import { SFC_QUALIFIERS, type SfcAction } from './document';
import { QUALIFIER_COLORS } from './editing';

type Data = Record<string, unknown>;
const EVENT = 'sfc:update-node';
const text = (v: unknown) => (typeof v === 'string' ? v : '');

function actionsOf(data: Data): SfcAction[] {
  if (!Array.isArray(data.actions)) return [];
  return data.actions.filter((a): a is SfcAction => !!a && typeof a === 'object');
}

function StepCard({ id, data, initial }: { id: string; data: Data; initial: boolean }) {
  const actions = actionsOf(data);
  const setActions = (next: SfcAction[]) => updateNode(EVENT, id, { actions: next });
  const change = (i: number, patch: Partial<SfcAction>) => setActions(actions.map((a, j) => (j === i ? { ...a, ...patch } : a)));
  return (
    <div className={`sfc-step${initial ? ' initial' : ''}`}>
      {initial && <span className="sfc-init">INIT</span>}
      <Handle type="target" position={Position.Top} id="T" />
      <input
        className="nodrag sfc-field sfc-step-name"
        aria-label="Step name"
        placeholder="Step name"
        value={text(data.stepName)}
        onChange={(e) => updateNode(EVENT, id, { stepName: e.target.value })}
      />
      {actions.map((a, i) => (
        <div key={i} className="sfc-action">
          <select
            className="nodrag sfc-qualifier"
            aria-label="Qualifier"
            value={a.qualifier}
            style={{ color: QUALIFIER_COLORS[a.qualifier] }}
            onChange={(e) => change(i, { qualifier: e.target.value as SfcAction['qualifier'] })}
          >
            {SFC_QUALIFIERS.map((q) => (
              <option key={q} value={q}>
                {q}
              </option>
            ))}
          </select>
          <input
            className="nodrag sfc-field"
            aria-label="Action variable"
            placeholder="variable"
            value={text(a.variableName)}
            onChange={(e) => change(i, { variableName: e.target.value })}
          />
          {(a.qualifier === 'P1' || a.qualifier === 'P0') && (
            <input
              className="nodrag sfc-field sfc-expression"
              aria-label="Action statement"
              placeholder="statement"
              value={text(a.expression)}
              onChange={(e) => change(i, { expression: e.target.value === '' ? undefined : e.target.value })}
            />
          )}
          <button className="nodrag sfc-remove" title="Remove action" onClick={() => setActions(actions.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button className="nodrag sfc-add" onClick={() => setActions([...actions, { qualifier: 'N', variableName: '' }])}>
        + action
      </button>
      <Handle type="source" position={Position.Bottom} id="B" />
    </div>
  );
}

export const StepNode = memo(function StepNode({ id, data }: NodeProps) {
  return <StepCard id={id} data={data} initial={false} />;
});

export const InitialStepNode = memo(function InitialStepNode({ id, data }: NodeProps) {
  return <StepCard id={id} data={data} initial />;
});

export const TransitionNode = memo(function TransitionNode({ id, data }: NodeProps) {
  return (
    <div className="sfc-transition">
      <Handle type="target" position={Position.Top} id="T" />
      <div className="sfc-bar" />
      <input
        className="nodrag sfc-field"
        aria-label="Condition"
        placeholder="Condition (ST expression)"
        value={text(data.condition)}
        onChange={(e) => updateNode(EVENT, id, { condition: e.target.value })}
      />
      <Handle type="source" position={Position.Bottom} id="B" />
    </div>
  );
});

function Branch({ label, diverge, double }: { label: string; diverge: boolean; double?: boolean }) {
  return (
    <div className={`sfc-branch${double ? ' sfc-and' : ''}`}>
      {diverge ? (
        <Handle type="target" position={Position.Top} id="T" />
      ) : (
        <>
          <Handle type="target" position={Position.Top} id="T0" style={{ left: '20%' }} />
          <Handle type="target" position={Position.Top} id="T1" style={{ left: '80%' }} />
        </>
      )}
      {double && <div className="sfc-double-bar" />}
      <span>{label}</span>
      {double && <div className="sfc-double-bar" />}
      {diverge ? (
        <>
          <Handle type="source" position={Position.Bottom} id="B0" style={{ left: '20%' }} />
          <Handle type="source" position={Position.Bottom} id="B1" style={{ left: '80%' }} />
        </>
      ) : (
        <Handle type="source" position={Position.Bottom} id="B" />
      )}
    </div>
  );
}

export const OrDivergeNode = memo(function OrDivergeNode() {
  return <Branch label="OR" diverge />;
});
export const OrConvergeNode = memo(function OrConvergeNode() {
  return <Branch label="OR" diverge={false} />;
});
export const AndDivergeNode = memo(function AndDivergeNode() {
  return <Branch label="AND" diverge double />;
});
export const AndConvergeNode = memo(function AndConvergeNode() {
  return <Branch label="AND" diverge={false} double />;
});

export const JumpNode = memo(function JumpNode({ id, data }: NodeProps) {
  return (
    <div className="sfc-jump">
      <Handle type="target" position={Position.Top} id="T" />
      <span>→</span>
      <input
        className="nodrag sfc-field"
        aria-label="Jump target"
        placeholder="Step name"
        value={text(data.targetStepName)}
        onChange={(e) => updateNode(EVENT, id, { targetStepName: e.target.value })}
      />
      <Handle type="source" position={Position.Bottom} id="B" />
    </div>
  );
});

export const UnknownSfcNode = memo(function UnknownSfcNode({ data }: NodeProps) {
  return (
    <div className="sfc-jump fbd-unknown">
      <Handle type="target" position={Position.Top} id="T" />
      Unknown: {text(data.elementType)}
      <Handle type="source" position={Position.Bottom} id="B" />
    </div>
  );
});

export const SFC_NODE_TYPES = {
  step: StepNode,
  initial_step: InitialStepNode,
  transition: TransitionNode,
  or_diverge: OrDivergeNode,
  or_converge: OrConvergeNode,
  jump: JumpNode,
  and_diverge: AndDivergeNode,
  and_converge: AndConvergeNode,
  unknown: UnknownSfcNode,
};
