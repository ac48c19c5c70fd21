// The sample diagrams run scan by scan: each does what its description in the examples dialog says.

import { describe, expect, it } from 'vitest';
import { StProgram } from '../test/st-sim';
import { FBD_SAMPLES, transpileFbdToSt } from './fbd';
import { LD_SAMPLES, transpileLdToSt } from './ld';
import { SFC_SAMPLES, transpileSfcToSt } from './sfc';

const fbd = (id: string) => new StProgram(transpileFbdToSt(FBD_SAMPLES.find((s) => s.id === id)?.program).source);
const ld = (id: string) => new StProgram(transpileLdToSt(LD_SAMPLES.find((s) => s.id === id)?.program).source);
const sfc = (id: string) => new StProgram(transpileSfcToSt(SFC_SAMPLES.find((s) => s.id === id)?.program).source);

/** Scans every 10 ms for `ms` milliseconds, as the simulation's scan cycle does. */
function run(p: StProgram, ms: number): StProgram {
  for (let t = 0; t < ms; t += 10) p.scan(10);
  return p;
}

/** The names among `names` that are TRUE after the last scan. */
const on = (p: StProgram, ...names: string[]) => names.filter((n) => p.get(n) === true);

describe('function block diagram samples', () => {
  it('Motor Start/Stop latches the motor on start through M0 and drops it when the stop contact opens', () => {
    const p = fbd('motor-start-stop').set('X1', true);
    expect(p.scan().get('Y0')).toBe(false);
    expect(p.set('X0', true).scan().get('Y0')).toBe(true);
    expect(p.set('X0', false).scan().scan().get('Y0')).toBe(true);
    expect(p.set('X1', false).scan().get('Y0')).toBe(false);
    expect(p.set('X1', true).scan().get('Y0')).toBe(false);
  });

  it('Timer Delay switches Y0 on after X0 has been on for 500 ms', () => {
    const p = fbd('timer-delay').set('X0', true);
    expect(p.scan().scan(499).get('Y0')).toBe(false);
    expect(p.scan(1).get('Y0')).toBe(true);
    expect(p.set('X0', false).scan().get('Y0')).toBe(false);
  });

  it('Counter switches Y0 on at the tenth X0 pulse and X1 resets it', () => {
    const p = fbd('counter');
    for (let i = 1; i <= 10; i++) {
      expect(p.get('Y0')).toBe(false);
      p.set('X0', true).scan().set('X0', false).scan();
    }
    expect(p.get('Y0')).toBe(true);
    expect(p.set('X1', true).scan().get('Y0')).toBe(false);
  });

  it('Threshold Alarm raises Y0 when D0 + D1 exceeds 100', () => {
    const p = fbd('threshold-alarm').set('D0', 60).set('D1', 40);
    expect(p.scan().get('Y0')).toBe(false);
    expect(p.set('D1', 41).scan().get('Y0')).toBe(true);
  });

  it('Edge Detect gives one pulse on M0 for each rising edge of X0', () => {
    const p = fbd('edge-detect');
    expect(p.set('X0', true).scan().get('M0')).toBe(true);
    expect(p.scan().get('M0')).toBe(false);
    expect(p.set('X0', false).scan().set('X0', true).scan().get('M0')).toBe(true);
  });
});

describe('ladder diagram samples', () => {
  it('Motor Start/Stop latches Y0 on X0 and drops it on X1', () => {
    const p = ld('ld-motor-start-stop');
    expect(p.set('X0', true).scan().set('X0', false).scan().get('Y0')).toBe(true);
    expect(p.set('X1', true).scan().set('X1', false).scan().get('Y0')).toBe(false);
  });

  it('Timer Delay switches Y0 on 500 ms after X0 and off with X0', () => {
    const p = ld('ld-timer-delay').set('X0', true);
    expect(p.scan().scan(400).get('Y0')).toBe(false);
    expect(p.scan(100).get('Y0')).toBe(true);
    expect(p.set('X0', false).scan().get('Y0')).toBe(false);
  });

  it('Counter switches Y0 on when X0 has pulsed ten times', () => {
    const p = ld('ld-counter');
    for (let i = 0; i < 9; i++) p.set('X0', true).scan().set('X0', false).scan();
    expect(p.get('Y0')).toBe(false);
    expect(p.set('X0', true).scan().get('Y0')).toBe(true);
  });

  it('Alarm Latch sets M0 from any sensor, shows it on Y0 and resets it with X3', () => {
    const p = ld('ld-alarm-latch');
    expect(p.set('X2', true).scan().set('X2', false).scan().get('Y0')).toBe(true);
    expect(p.set('X3', true).scan().get('M0')).toBe(false);
    expect(p.set('X3', false).scan().get('Y0')).toBe(false);
  });
});

describe('sequential function chart samples', () => {
  it('Traffic Light cycles Green 5 s, Yellow 2 s, Red 5 s', () => {
    const p = sfc('sfc-traffic-light').scan();
    const lamps = (q: StProgram) => on(q, 'GreenLamp', 'YellowLamp', 'RedLamp');
    expect(lamps(p)).toEqual(['GreenLamp']);
    expect(lamps(run(p, 4900))).toEqual(['GreenLamp']);
    expect(lamps(run(p, 200))).toEqual(['YellowLamp']);
    expect(lamps(run(p, 1800))).toEqual(['YellowLamp']);
    expect(lamps(run(p, 200))).toEqual(['RedLamp']);
    expect(lamps(run(p, 4800))).toEqual(['RedLamp']);
    expect(lamps(run(p, 200))).toEqual(['GreenLamp']);
    expect(lamps(run(p, 4800))).toEqual(['GreenLamp']);
  });

  it('Motor Control goes Idle, Starting, Running, Stopping and back, counting the starts', () => {
    const p = sfc('sfc-motor-control').scan();
    expect(on(p, 'Motor', 'RunLamp')).toEqual([]);
    p.set('StartButton', true).scan().set('StartButton', false).scan();
    expect(p.get('Counter')).toBe(1);
    p.set('MotorReady', true).scan();
    expect(on(p, 'Motor', 'RunLamp')).toEqual(['Motor', 'RunLamp']);
    p.set('StopButton', true).scan();
    expect(on(p, 'Motor', 'RunLamp')).toEqual([]);
    p.set('MotorStopped', true).set('StopButton', false).set('MotorReady', false).scan();
    p.set('MotorStopped', false).set('StartButton', true).scan().scan();
    expect(p.get('Counter')).toBe(2);
  });

  it('Batch Process fills to 80, heats to 60, stirs for 10 s and drains to 5', () => {
    const p = sfc('sfc-batch-process');
    const outputs = (q: StProgram) => on(q, 'FillValve', 'Heater', 'StirMotor', 'DrainValve');
    expect(outputs(p.scan())).toEqual(['FillValve']);
    p.set('Level', 80).scan();
    expect(outputs(p)).toEqual(['Heater']);
    p.set('Temp', 60).scan();
    expect(outputs(p)).toEqual(['StirMotor']);
    expect(outputs(run(p, 9900))).toEqual(['StirMotor']);
    expect(outputs(run(p, 200))).toEqual(['DrainValve']);
    p.set('Level', 5).scan();
    expect(outputs(p)).toEqual(['FillValve']);
  });

  it('Conveyor Branch stops normally without alarm, and raises the alarm on a jam until reset', () => {
    const p = sfc('sfc-conveyor-branch').scan();
    p.set('StartButton', true).scan().set('StartButton', false).scan().scan();
    expect(on(p, 'ConveyorMotor', 'AlarmLamp')).toEqual(['ConveyorMotor']);
    p.set('StopButton', true).scan().set('StopButton', false).scan();
    expect(on(p, 'ConveyorMotor', 'AlarmLamp')).toEqual([]);
    p.set('StartButton', true).scan().set('StartButton', false).set('JamSensor', true).scan();
    expect(on(p, 'ConveyorMotor', 'AlarmLamp')).toEqual(['AlarmLamp']);
    p.set('JamSensor', false).scan().scan();
    expect(p.get('AlarmLamp')).toBe(true);
    p.set('ResetButton', true).scan();
    expect(on(p, 'ConveyorMotor', 'AlarmLamp')).toEqual([]);
    p.set('ResetButton', false).scan();
    p.set('StartButton', true).scan();
    expect(p.get('ConveyorMotor')).toBe(true);
  });
});

describe('the scan interpreter used above', () => {
  it('rejects names that nothing declares, as the compiler does', () => {
    expect(() => new StProgram('PROGRAM P\nVAR\n    a : BOOL;\nEND_VAR\n\n    a := T1.Q;\nEND_PROGRAM')).toThrow('member of T1, which is no declared instance');
    expect(() => new StProgram('PROGRAM P\n    b := TRUE;\nEND_PROGRAM')).toThrow('assignment to undefined variable b');
    expect(() => new StProgram('PROGRAM P\nVAR\n    a : BOOL;\n    a : INT;\nEND_VAR\nEND_PROGRAM')).toThrow('duplicate definition of a');
  });
});
