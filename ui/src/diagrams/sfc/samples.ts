// The sequential function chart examples offered in the "Example Programs" dialog. Each declares the
// inputs and timers its conditions read, so it builds as it is and runs in the simulation.

import type { SfcAction, SfcDeclaration, SfcDocument, SfcEdge, SfcElementType, SfcNode } from './document';

export interface SfcSample {
  id: string;
  name: string;
  description: string;
  category: string;
  program: SfcDocument;
}

const MAIN_X = 200;
const LEFT_X = 80;
const RIGHT_X = 320;

interface Place {
  x?: number;
  row?: number;
}

class Chart {
  readonly nodes: SfcNode[] = [];
  readonly edges: SfcEdge[] = [];
  private row = -1;

  /** Nodes go one row (120 units) below the previous one at x 200, unless placed otherwise. */
  private add(id: string, elementType: SfcElementType, data: Partial<SfcNode['data']>, place: Place): string {
    this.row = place.row ?? this.row + 1;
    this.nodes.push({
      id,
      type: elementType,
      position: { x: place.x ?? MAIN_X, y: this.row * 120 },
      data: { elementType, pinValues: {}, ...data },
    });
    return id;
  }

  step(id: string, stepName: string, actions: SfcAction[] = [], place: Place = {}): string {
    return this.add(id, 'step', { stepName, actions }, place);
  }

  initialStep(id: string, stepName: string, actions: SfcAction[] = []): string {
    return this.add(id, 'initial_step', { stepName, actions }, {});
  }

  transition(id: string, condition: string, place: Place = {}): string {
    return this.add(id, 'transition', { condition }, place);
  }

  diverge(id: string): string {
    return this.add(id, 'or_diverge', {}, {});
  }

  converge(id: string, place: Place = {}): string {
    return this.add(id, 'or_converge', {}, place);
  }

  jump(id: string, targetStepName: string): string {
    return this.add(id, 'jump', { targetStepName }, {});
  }

  link(source: string, target: string, sourceHandle = 'B', targetHandle = 'T'): void {
    this.edges.push({ id: `e${this.edges.length + 1}`, source, target, sourceHandle, targetHandle });
  }

  /** Links the given nodes one after the other through their plain "B" and "T" points. */
  chain(...ids: string[]): void {
    for (let i = 1; i < ids.length; i++) this.link(ids[i - 1], ids[i]);
  }

  document(programName: string, zoom: number, declarations: SfcDeclaration[]): SfcDocument {
    return {
      version: '1.0',
      programName,
      nodes: this.nodes,
      edges: this.edges,
      declarations,
      viewport: { x: 0, y: 0, zoom },
    };
  }
}

const n = (variableName: string): SfcAction => ({ qualifier: 'N', variableName });
const bool = (name: string): SfcDeclaration => ({ name, type: 'BOOL' });

function trafficLight(): SfcDocument {
  const c = new Chart();
  c.chain(
    c.initialStep('s1', 'Green', [n('GreenLamp')]),
    c.transition('t1', 'T1.Q'),
    c.step('s2', 'Yellow', [n('YellowLamp')]),
    c.transition('t2', 'T2.Q'),
    c.step('s3', 'Red', [n('RedLamp')]),
    c.transition('t3', 'T3.Q'),
    c.jump('j1', 'Green'),
  );
  return c.document('TrafficLight', 0.8, [
    { name: 'T1', type: 'TON', step: 'Green', preset: 'T#5S' },
    { name: 'T2', type: 'TON', step: 'Yellow', preset: 'T#2S' },
    { name: 'T3', type: 'TON', step: 'Red', preset: 'T#5S' },
  ]);
}

function motorControl(): SfcDocument {
  const c = new Chart();
  c.chain(
    c.initialStep('s1', 'Idle'),
    c.transition('t1', 'StartButton'),
    c.step('s2', 'Starting', [
      { qualifier: 'S', variableName: 'Motor' },
      { qualifier: 'P1', variableName: 'Counter', expression: 'Counter := Counter + 1' },
    ]),
    c.transition('t2', 'MotorReady'),
    c.step('s3', 'Running', [n('Motor'), n('RunLamp')]),
    c.transition('t3', 'StopButton'),
    c.step('s4', 'Stopping', [{ qualifier: 'R', variableName: 'Motor' }]),
    c.transition('t4', 'MotorStopped'),
    c.jump('j1', 'Idle'),
  );
  return c.document('MotorControl', 0.6, [
    bool('StartButton'),
    bool('MotorReady'),
    bool('StopButton'),
    bool('MotorStopped'),
    { name: 'Counter', type: 'INT' },
  ]);
}

function batchProcess(): SfcDocument {
  const c = new Chart();
  c.chain(
    c.initialStep('s1', 'Fill', [n('FillValve')]),
    c.transition('t1', 'Level >= 80'),
    c.step('s2', 'Heat', [n('Heater')]),
    c.transition('t2', 'Temp >= 60'),
    c.step('s3', 'Stir', [n('StirMotor')]),
    c.transition('t3', 'MixTimer.Q'),
    c.step('s4', 'Drain', [n('DrainValve')]),
    c.transition('t4', 'Level <= 5'),
    c.jump('j1', 'Fill'),
  );
  return c.document('BatchProcess', 0.6, [
    { name: 'Level', type: 'INT' },
    { name: 'Temp', type: 'INT' },
    { name: 'MixTimer', type: 'TON', step: 'Stir', preset: 'T#10S' },
  ]);
}

// Running either stops normally (B0, back to Idle) or, on a jam, raises the alarm (B1) until it is
// acknowledged; both ways meet in the OR convergence before the jump back to Idle. Reset waits for the
// button to be released, so it is still active when the actions run and its R action clears the alarm.
function conveyorBranch(): SfcDocument {
  const c = new Chart();
  c.chain(c.initialStep('s1', 'Idle'), c.transition('t1', 'StartButton'), c.step('s2', 'Running', [n('ConveyorMotor')]));
  c.chain('s2', c.diverge('od1'));
  c.transition('t2', 'StopButton AND NOT JamSensor', { x: LEFT_X });
  c.transition('t3', 'JamSensor', { x: RIGHT_X, row: 4 });
  c.link('od1', 't2', 'B0');
  c.link('od1', 't3', 'B1');
  c.chain(
    't3',
    c.step('s3', 'Alarm', [{ qualifier: 'S', variableName: 'AlarmLamp' }], { x: RIGHT_X }),
    c.transition('t4', 'ResetButton', { x: RIGHT_X }),
    c.step('s4', 'Reset', [{ qualifier: 'R', variableName: 'AlarmLamp' }], { x: RIGHT_X }),
    c.transition('t5', 'NOT ResetButton', { x: RIGHT_X }),
  );
  c.converge('oc1');
  c.link('t2', 'oc1', 'B', 'T0');
  c.link('t5', 'oc1', 'B', 'T1');
  c.chain('oc1', c.jump('j1', 'Idle'));
  return c.document('ConveyorBranch', 0.5, [
    bool('StartButton'),
    bool('StopButton'),
    bool('JamSensor'),
    bool('ResetButton'),
  ]);
}

export const SFC_SAMPLES: readonly SfcSample[] = [
  {
    id: 'sfc-traffic-light',
    name: 'Traffic Light',
    description: '3-step cycle: Green → Yellow → Red with timer transitions',
    category: 'Timer',
    program: trafficLight(),
  },
  {
    id: 'sfc-motor-control',
    name: 'Motor Control',
    description: '4-step sequence: Idle → Starting → Running → Stopping',
    category: 'Logic',
    program: motorControl(),
  },
  {
    id: 'sfc-batch-process',
    name: 'Batch Process',
    description: '4-step batch: Fill → Heat → Stir → Drain with sensor transitions',
    category: 'Process',
    program: batchProcess(),
  },
  {
    id: 'sfc-conveyor-branch',
    name: 'Conveyor Branch',
    description: 'OR divergence: normal path vs jam detection with alarm',
    category: 'Branch',
    program: conveyorBranch(),
  },
];
