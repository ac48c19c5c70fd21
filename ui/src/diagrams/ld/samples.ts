// The ladder diagram examples offered in the "Example Programs" dialog. They are built when the page
// loads, so they take the first numbers of the page's id counter.

import { type LdDocument, type LdElement, makeLdElement, makeLdPath, makeLdRung } from './document';

export interface LdSample {
  id: string;
  name: string;
  description: string;
  category: string;
  program: LdDocument;
}

function onArea(type: string, variable: string): LdElement {
  const match = /^([A-Z]+)(\d+)$/.exec(variable);
  return match
    ? makeLdElement(type, { variable, registerType: match[1], registerNumber: Number(match[2]) })
    : makeLdElement(type, { variable, registerType: 'M' });
}

const no = (v: string) => onArea('contact_no', v);
const nc = (v: string) => onArea('contact_nc', v);
const coil = (v: string, type = 'coil') => onArea(type, v);
const block = (blockType: string, instanceName: string, pinValues: Record<string, string>) =>
  makeLdElement('fb_block', { variable: '', blockType, instanceName, pinValues });

const program = (programName: string, rungs: LdDocument['rungs']): LdDocument => ({
  version: '2.0',
  programName,
  rungs,
});

export const LD_SAMPLES: readonly LdSample[] = [
  {
    id: 'ld-motor-start-stop',
    name: 'Motor Start/Stop',
    description: 'Self-latching circuit: X0 start, X1 stop, Y0 motor',
    category: 'Logic',
    program: program('MotorStartStop', [
      makeLdRung([makeLdPath([no('X0'), nc('X1'), coil('Y0')]), makeLdPath([no('Y0'), nc('X1'), coil('Y0')])]),
    ]),
  },
  {
    id: 'ld-timer-delay',
    name: 'Timer Delay',
    description: 'X0 input triggers TON timer, Y0 output after 500ms',
    category: 'Timer',
    program: program('TimerDelay', [
      makeLdRung([makeLdPath([no('X0'), block('TON', 'delay', { PT: 'T#500MS' })])]),
      makeLdRung([makeLdPath([no('delay.Q'), coil('Y0')])]),
    ]),
  },
  {
    id: 'ld-counter',
    name: 'Counter',
    description: 'Count X0 pulses, output Y0 when count reaches 10',
    category: 'Counter',
    program: program('Counter', [
      makeLdRung([makeLdPath([no('X0'), block('CTU', 'cnt', { PV: '10', R: 'FALSE' })])]),
      makeLdRung([makeLdPath([no('cnt.Q'), coil('Y0')])]),
    ]),
  },
  {
    id: 'ld-alarm-latch',
    name: 'Alarm Latch',
    description: 'Sensors X0-X2 trigger SET M0, X3 acknowledges RESET M0',
    category: 'Logic',
    program: program('AlarmLatch', [
      makeLdRung([
        makeLdPath([no('X0'), coil('M0', 'coil_set')]),
        makeLdPath([no('X1'), coil('M0', 'coil_set')]),
        makeLdPath([no('X2'), coil('M0', 'coil_set')]),
      ]),
      makeLdRung([makeLdPath([no('M0'), coil('Y0')])]),
      makeLdRung([makeLdPath([no('X3'), coil('M0', 'coil_reset')])]),
    ]),
  },
];
