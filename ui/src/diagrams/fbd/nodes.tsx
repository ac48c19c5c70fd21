// The node views of the block diagram editor. Each edits its node through the "fbd:update-node" event.

import { Handle, Position, type NodeProps } from '@xyflow/react';
import { memo } from 'react';
import { updateNode } from '../canvas/GraphEditor';
import { MEMORY_AREAS } from '../common';
import { findFbdBlock, inputPins, outputPins } from './blocks';
import { areaType } from './editing';

type Data = Record<string, unknown>;
const EVENT = 'fbd:update-node';
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const pinValuesOf = (data: Data) => (data.pinValues && typeof data.pinValues === 'object' ? (data.pinValues as Record<string, unknown>) : {});

function PinRow({ name, side, children }: { name: string; side: 'in' | 'out'; children?: React.ReactNode }) {
  return (
    <div className={`fbd-pin fbd-pin-${side}`}>
      <Handle type={side === 'in' ? 'target' : 'source'} position={side === 'in' ? Position.Left : Position.Right} id={name} />
      <span>{name}</span>
      {children}
    </div>
  );
}

function InstanceField({ id, data, placeholder }: { id: string; data: Data; placeholder: string }) {
  return (
    <input
      className="nodrag fbd-field"
      aria-label="Instance name"
      placeholder={placeholder}
      value={text(data.instanceName)}
      onChange={(e) => updateNode(EVENT, id, { instanceName: e.target.value })}
    />
  );
}

function ConstantField({ id, data, pin, placeholder }: { id: string; data: Data; pin: string; placeholder: string }) {
  const values = pinValuesOf(data);
  return (
    <input
      className="nodrag fbd-field fbd-const"
      aria-label={`${pin} value`}
      placeholder={placeholder}
      value={text(values[pin])}
      onChange={(e) => updateNode(EVENT, id, { pinValues: { ...values, [pin]: e.target.value } })}
    />
  );
}

function Header({ data, color }: { data: Data; color: string }) {
  const type = text(data.blockType);
  if (!findFbdBlock(type)) return <div className="fbd-header fbd-unknown">Unknown: {type}</div>;
  return (
    <div className="fbd-header" style={{ background: color }}>
      {text(data.label) || type}
    </div>
  );
}

function Pins({ id, data, constants }: { id: string; data: Data; constants?: Record<string, string> }) {
  const def = findFbdBlock(text(data.blockType));
  if (!def) return null;
  return (
    <div className="fbd-pins">
      <div>
        {inputPins(def).map((p) => (
          <PinRow key={p.name} name={p.name} side="in">
            {constants && p.name in constants && <ConstantField id={id} data={data} pin={p.name} placeholder={constants[p.name]} />}
          </PinRow>
        ))}
      </div>
      <div>
        {outputPins(def).map((p) => (
          <PinRow key={p.name} name={p.name} side="out" />
        ))}
      </div>
    </div>
  );
}

export const BlockNode = memo(function BlockNode({ id, data }: NodeProps) {
  const def = findFbdBlock(text(data.blockType));
  return (
    <div className="fbd-node fbd-block">
      <Header data={data} color="var(--accent)" />
      {def?.isFunctionBlock && <InstanceField id={id} data={data} placeholder="instance name" />}
      <Pins id={id} data={data} />
    </div>
  );
});

export const TimerNode = memo(function TimerNode({ id, data }: NodeProps) {
  return (
    <div className="fbd-node" style={{ borderColor: '#f59e0b' }}>
      <Header data={data} color="#f59e0b" />
      <InstanceField id={id} data={data} placeholder="instance" />
      <Pins id={id} data={data} constants={{ PT: 'T#0MS' }} />
    </div>
  );
});

export const CounterNode = memo(function CounterNode({ id, data }: NodeProps) {
  return (
    <div className="fbd-node" style={{ borderColor: '#8b5cf6' }}>
      <Header data={data} color="#8b5cf6" />
      <InstanceField id={id} data={data} placeholder="instance" />
      <Pins id={id} data={data} constants={{ PV: '0' }} />
    </div>
  );
});

function PinFields({ id, data, fallbackArea, placeholder }: { id: string; data: Data; fallbackArea: string; placeholder: string }) {
  const area = typeof data.registerType === 'string' ? data.registerType : fallbackArea;
  const number = typeof data.registerNumber === 'number' ? data.registerNumber : 0;
  const shown = typeof data.variableName === 'string' ? data.variableName : `${area}${number}`;
  const setRegister = (a: string, n: number) =>
    updateNode(EVENT, id, { registerType: a, registerNumber: n, variableName: `${a}${n}`, variableType: areaType(a) });
  return (
    <>
      <select className="nodrag fbd-area" aria-label="Area" value={area} onChange={(e) => setRegister(e.target.value, number)}>
        {MEMORY_AREAS.map((m) => (
          <option key={m.id} value={m.id}>
            {m.label}
          </option>
        ))}
      </select>
      <input
        className="nodrag fbd-field fbd-variable"
        aria-label="Variable"
        placeholder={placeholder}
        value={shown}
        onKeyDown={(e) => {
          if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
          e.preventDefault();
          setRegister(area, Math.max(0, number + (e.key === 'ArrowUp' ? 1 : -1)));
        }}
        onChange={(e) => updateNode(EVENT, id, { variableName: e.target.value, registerType: undefined, registerNumber: undefined })}
      />
    </>
  );
}

export const InputPinNode = memo(function InputPinNode({ id, data }: NodeProps) {
  return (
    <div className="fbd-node fbd-io" style={{ borderColor: '#10b981' }}>
      <span className="fbd-tag" style={{ background: '#10b981' }}>
        IN
      </span>
      <PinFields id={id} data={data} fallbackArea="X" placeholder="X0" />
      <Handle type="source" position={Position.Right} id="OUT" />
    </div>
  );
});

export const OutputPinNode = memo(function OutputPinNode({ id, data }: NodeProps) {
  return (
    <div className="fbd-node fbd-io" style={{ borderColor: '#3b82f6' }}>
      <Handle type="target" position={Position.Left} id="IN" />
      <span className="fbd-tag" style={{ background: '#3b82f6' }}>
        OUT
      </span>
      <PinFields id={id} data={data} fallbackArea="Y" placeholder="Y0" />
    </div>
  );
});

/** One constant map of views; a type outside it never reaches the canvas. */
export const FBD_NODE_TYPES = {
  block: BlockNode,
  input_pin: InputPinNode,
  output_pin: OutputPinNode,
  timer: TimerNode,
  counter: CounterNode,
};
