// The function block diagram examples offered in the "Example Programs" dialog.

import { MEMORY_AREAS } from '../common';
import { findFbdBlock } from './blocks';
import type { FbdDocument, FbdEdge, FbdNode } from './document';

export interface FbdSample {
  id: string;
  name: string;
  description: string;
  category: string;
  program: FbdDocument;
}

function viewKind(blockType: string): string {
  if (blockType === 'INPUT_PIN') return 'input_pin';
  if (blockType === 'OUTPUT_PIN') return 'output_pin';
  const category = findFbdBlock(blockType)?.category;
  return category === 'timer' || category === 'counter' ? category : 'block';
}

interface Column {
  x: number;
  y: number;
}

class Builder {
  readonly nodes: FbdNode[] = [];
  readonly edges: FbdEdge[] = [];

  private add(blockType: string, at: Column, extra: Partial<FbdNode['data']>): string {
    const id = `node-${this.nodes.length + 1}`;
    const label = findFbdBlock(blockType)?.label ?? blockType;
    this.nodes.push({
      id,
      type: viewKind(blockType),
      position: { x: at.x * 250, y: at.y },
      data: { blockType, label, pinValues: {}, ...extra },
    });
    return id;
  }

  pin(kind: 'INPUT_PIN' | 'OUTPUT_PIN', area: string, number: number, at: Column): string {
    const iecType = MEMORY_AREAS.find((a) => a.id === area)?.iecType ?? 'BOOL';
    return this.add(kind, at, {
      registerType: area,
      registerNumber: number,
      variableName: `${area}${number}`,
      variableType: iecType,
    });
  }

  block(blockType: string, at: Column, pinValues: Record<string, string> = {}, instanceName?: string): string {
    return this.add(blockType, at, instanceName === undefined ? { pinValues } : { pinValues, instanceName });
  }

  wire(source: string, sourcePin: string, target: string, targetPin: string): void {
    this.edges.push({
      id: `e${this.edges.length + 1}`,
      source,
      target,
      sourceHandle: sourcePin,
      targetHandle: targetPin,
      data: { sourcePin, targetPin },
    });
  }

  document(programName: string): FbdDocument {
    return {
      version: '1.0',
      programName,
      declarations: [],
      nodes: this.nodes,
      edges: this.edges,
      viewport: { x: 0, y: 0, zoom: 1 },
    };
  }
}

function motorStartStop(): FbdDocument {
  const b = new Builder();
  const x0 = b.pin('INPUT_PIN', 'X', 0, { x: 0, y: 0 });
  const x1 = b.pin('INPUT_PIN', 'X', 1, { x: 0, y: 200 });
  const m0 = b.pin('INPUT_PIN', 'M', 0, { x: 0, y: 100 });
  const or = b.block('OR', { x: 1, y: 50 });
  const and = b.block('AND', { x: 2, y: 100 });
  const y0 = b.pin('OUTPUT_PIN', 'Y', 0, { x: 3, y: 100 });
  // The relay M0 takes the motor's state, so the OR keeps the motor running after start is released.
  const hold = b.pin('OUTPUT_PIN', 'M', 0, { x: 3, y: 200 });
  b.wire(x0, 'OUT', or, 'IN1');
  b.wire(m0, 'OUT', or, 'IN2');
  b.wire(or, 'OUT', and, 'IN1');
  b.wire(x1, 'OUT', and, 'IN2');
  b.wire(and, 'OUT', y0, 'IN');
  b.wire(and, 'OUT', hold, 'IN');
  return b.document('MotorStartStop');
}

function timerDelay(): FbdDocument {
  const b = new Builder();
  const x0 = b.pin('INPUT_PIN', 'X', 0, { x: 0, y: 100 });
  const ton = b.block('TON', { x: 1, y: 100 }, { PT: 'T#500MS' }, 'delay_timer');
  const y0 = b.pin('OUTPUT_PIN', 'Y', 0, { x: 2, y: 100 });
  b.wire(x0, 'OUT', ton, 'IN');
  b.wire(ton, 'Q', y0, 'IN');
  return b.document('TimerDelay');
}

function counter(): FbdDocument {
  const b = new Builder();
  const x0 = b.pin('INPUT_PIN', 'X', 0, { x: 0, y: 50 });
  const x1 = b.pin('INPUT_PIN', 'X', 1, { x: 0, y: 150 });
  const ctu = b.block('CTU', { x: 1, y: 100 }, { PV: '10' }, 'part_counter');
  const y0 = b.pin('OUTPUT_PIN', 'Y', 0, { x: 2, y: 100 });
  b.wire(x0, 'OUT', ctu, 'CU');
  b.wire(x1, 'OUT', ctu, 'R');
  b.wire(ctu, 'Q', y0, 'IN');
  return b.document('Counter');
}

function thresholdAlarm(): FbdDocument {
  const b = new Builder();
  const d0 = b.pin('INPUT_PIN', 'D', 0, { x: 0, y: 50 });
  const d1 = b.pin('INPUT_PIN', 'D', 1, { x: 0, y: 150 });
  const add = b.block('ADD', { x: 1, y: 100 });
  const gt = b.block('GT', { x: 2, y: 100 }, { IN2: '100' });
  const y0 = b.pin('OUTPUT_PIN', 'Y', 0, { x: 3, y: 100 });
  b.wire(d0, 'OUT', add, 'IN1');
  b.wire(d1, 'OUT', add, 'IN2');
  b.wire(add, 'OUT', gt, 'IN1');
  b.wire(gt, 'OUT', y0, 'IN');
  return b.document('ThresholdAlarm');
}

function edgeDetect(): FbdDocument {
  const b = new Builder();
  const x0 = b.pin('INPUT_PIN', 'X', 0, { x: 0, y: 100 });
  const trig = b.block('R_TRIG', { x: 1, y: 100 }, {}, 'trig_1');
  const m0 = b.pin('OUTPUT_PIN', 'M', 0, { x: 2, y: 100 });
  b.wire(x0, 'OUT', trig, 'CLK');
  b.wire(trig, 'Q', m0, 'IN');
  return b.document('EdgeDetect');
}

export const FBD_SAMPLES: readonly FbdSample[] = [
  {
    id: 'motor-start-stop',
    name: 'Motor Start/Stop',
    description: 'Self-latching motor circuit with start/stop buttons',
    category: 'Logic',
    program: motorStartStop(),
  },
  {
    id: 'timer-delay',
    name: 'Timer Delay',
    description: 'TON timer — output activates after input is TRUE for 500ms',
    category: 'Timer',
    program: timerDelay(),
  },
  {
    id: 'counter',
    name: 'Counter',
    description: 'CTU counter — counts X0 pulses, resets with X1, outputs at count 10',
    category: 'Counter',
    program: counter(),
  },
  {
    id: 'threshold-alarm',
    name: 'Threshold Alarm',
    description: 'ADD + GT — alarm when D0 + D1 > 100',
    category: 'Arithmetic',
    program: thresholdAlarm(),
  },
  {
    id: 'edge-detect',
    name: 'Edge Detect',
    description: 'R_TRIG — one-shot pulse on rising edge of X0',
    category: 'Edge',
    program: edgeDetect(),
  },
];
