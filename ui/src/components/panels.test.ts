import { describe, expect, it } from 'vitest';
import { convertForceValue } from '../store/force';
import {
  cycleBars,
  histogramBins,
  histogramStats,
  hoverBox,
  hoverIndex,
  percentile,
  settingOnLeave,
  settingWhileTyping,
  timingGeometry,
} from './charts';
import { wholeInRange } from './io';
import { groupByPrefix, isOn, simulationColumns } from './simulation';
import { rowKeys, visibleRange } from './watchRows';

describe('timing chart', () => {
  it('scales to 1.1 × the watchdog and writes one decimal', () => {
    const g = timingGeometry([2, 4], 1000);
    expect(g.top).toBeCloseTo(1100);
    expect(g.line).toBe('M 44.0 139.8 L 588.0 139.5');
    expect(g.area).toBe('M 44.0 139.8 L 588.0 139.5 L 588.0 140.0 L 44.0 140.0 Z');
    expect(g.grid.map((l) => l.label)).toEqual(['0.0', '275.0', '550.0', '825.0', '1100.0']);
  });

  it('a history above the watchdog sets the top; the watchdog line follows the same scale', () => {
    const g = timingGeometry([5, 30, 12], 10);
    expect(g.top).toBe(30);
    expect(g.watchdogY).toBeCloseTo(96);
    expect(g.grid.map((l) => l.label)).toEqual(['0.0', '7.5', '15.0', '22.5', '30.0']);
  });

  it('one value: no line, hover shows #0', () => {
    const g = timingGeometry([3], 1000);
    expect(g.line).toBe('');
    expect(g.area).toBe('');
    expect(hoverIndex([3], 0.7)).toBe(0);
    expect(hoverBox(g.points[0]!).text).toBe('#0 — 3.00ms');
  });

  it('null entries are gaps: no NaN in any path, no hover on them', () => {
    const history = [1, 2, null, 4, 5, null];
    const g = timingGeometry(history, 0);
    expect(g.line).not.toMatch(/NaN/);
    expect(g.line.match(/M/g)).toHaveLength(2);
    expect(g.area).not.toMatch(/NaN/);
    expect(hoverIndex(history, 0.4)).toBeNull();
    expect(hoverIndex(history, 0.6)).toBe(3);
    // A watchdog of 0 and only zeros still gives a top of 1.
    expect(timingGeometry([0, 0], 0).top).toBe(1);
  });

  it('the tooltip stays inside the plot', () => {
    const g = timingGeometry([1, 2, 3], 10);
    const first = hoverBox(g.points[0]!);
    const last = hoverBox(g.points[2]!);
    expect([first.boxX, first.textX]).toEqual([44, 84]);
    expect([last.boxX, last.textX]).toEqual([508, 548]);
  });
});

describe('histogram', () => {
  it('percentile interpolates between ranks', () => {
    expect(percentile([1, 2, 3, 4], 50)).toBe(2.5);
    expect(percentile([1, 2, 3, 4], 95).toFixed(2)).toBe('3.85');
    expect(percentile([5], 99)).toBe(5);
    expect(percentile([], 50)).toBe(0);
  });

  it('ten values of 5 at a watchdog of 1000 all fall in bin 0, no danger bin', () => {
    const bins = histogramBins(new Array(10).fill(5), 1000);
    expect(bins.map((b) => b.label)).toEqual([
      '0.0', '41.7', '83.3', '125.0', '166.7', '208.3', '250.0', '291.7', '333.3', '375.0', '416.7', '458.3',
    ]);
    expect(bins[0].count).toBe(10);
    expect(bins[0].height).toBe(128);
    expect(bins.some((b) => b.danger)).toBe(false);
  });

  it('statistics skip gaps; the largest value lands in the upper bins', () => {
    const s = histogramStats([3, null, 1, 2])!;
    expect([s.min, s.max, s.avg, s.p50]).toEqual([1, 3, 2, 2]);
    expect(histogramStats([null])).toBeNull();
    const bins = histogramBins([1, 100], 10);
    expect(bins[10].count).toBe(1);
    expect(bins.every((b) => Number.isFinite(b.height))).toBe(true);
  });
});

describe('cycle bars', () => {
  it('the newest bar is accent, values above the watchdog danger, one at it not', () => {
    const bars = cycleBars([10, 12, 10], 10);
    expect(bars.map((b) => b.tone)).toEqual(['border', 'danger', 'accent']);
    expect(bars[1].height).toBeCloseTo((12 / 12) * 34);
  });
  it('keeps 40 values and never divides by zero', () => {
    expect(cycleBars(new Array(50).fill(1), 1000)).toHaveLength(40);
    const zero = cycleBars([0, null, 0], 0);
    expect(zero).toHaveLength(2);
    expect(zero.every((b) => b.height === 2)).toBe(true);
  });
});

describe('setting fields', () => {
  it.each([
    ['25', 1, 60000, 25],
    ['0', 1, 60000, null],
    ['2.5', 1, 60000, null],
    ['', 1, 60000, null],
    ['5', 10, 60000, null],
    ['70000', 1, 60000, null],
  ])('while typing %j (%i..%i) passes %j', (text, min, max, want) => {
    expect(settingWhileTyping(text as string, min as number, max as number)).toBe(want);
  });
  it.each([
    ['', 10, 10],
    ['0', 1, 1],
    ['2.6', 3, 3],
    ['99999', 60000, 60000],
    ['abc', 10, 10],
  ])('leaving %j gives %i', (text, _unused, want) => {
    expect(settingOnLeave(text as string, 1, 60000, 10)).toBe(want);
  });
});

describe('force conversion by kind', () => {
  it.each([
    [' 7 ', 'INT', 7],
    ['1', 'INT', 1],
    ['0x10', 'DINT', 16],
    ['-32768', 'INT', -32768],
    ['12.5', 'REAL', 12.5],
    ['1', 'BOOL', true],
    ['false', 'BOOL', false],
    ["'abc'", 'STRING', 'abc'],
    ['a b ', 'STRING', 'a b '],
    ['T#5s', 'TIME', 'T#5s'],
    ['42', '', 42],
  ])('%j into %s gives %j', (text, type, value) => {
    expect(convertForceValue(text as string, type as string)).toEqual({ ok: true, value });
  });
  it.each([
    ['abc', 'INT'],
    ['70000', 'INT'],
    ['1.5', 'DINT'],
    ['256', 'BYTE'],
    ['', 'INT'],
    ['1e999', 'REAL'],
    ['NaN', 'REAL'],
    ['2', 'BOOL'],
    ['maybe', 'BOOL'],
    ['1e999', 'TIME'],
  ])('%j into %s is refused', (text, type) => {
    expect(convertForceValue(text, type).ok).toBe(false);
  });
});

describe('simulation groups', () => {
  it('sorts X, Y and internal names into titled groups', () => {
    const c = simulationColumns(['X0', 'X1', 'Y0', 'M5', 'T1', 'counter', '_tmp']);
    expect(c.inputs.map((g) => [g.title, g.names])).toEqual([['Inputs', ['X0', 'X1']]]);
    expect(c.outputs.map((g) => [g.title, g.names])).toEqual([['Outputs', ['Y0']]]);
    expect(c.internals.map((g) => g.title)).toEqual(['Internal Relays', 'Timers', 'counter', 'Other']);
  });
  it('groups by the whole letter run, lower-case x is internal; M, D, T, C lead', () => {
    expect(groupByPrefix(['X0', 'Xin', 'X12']).map((g) => g.names)).toEqual([['X0', 'X12'], ['Xin']]);
    const c = simulationColumns(['Motor1', 'x1', 'C0', 'D2', 'M1', '__proto__']);
    expect(c.inputs).toEqual([]);
    expect(c.internals.map((g) => g.title)).toEqual(['Internal Relays', 'Data Registers', 'Counters', 'Motor', 'x', 'Other']);
  });
  it('reads on from either value form', () => {
    const w = (value: unknown, display: string) => ({ name: 'a', value, display_value: display, type_name: 'BOOL', quality: 'good' });
    expect(isOn(w({ Bool: true }, 'TRUE'))).toBe(true);
    expect(isOn(w(1, '1'))).toBe(true);
    expect(isOn(w(false, 'FALSE'))).toBe(false);
    expect(isOn(undefined)).toBe(false);
  });
});

describe('watch rows and fields', () => {
  it('keys repeat names by occurrence', () => {
    const r = (name: string) => ({ name, value: 0, display_value: '0', type_name: 'INT', quality: 'good' });
    expect(rowKeys([r('_case_sel'), r('a'), r('_case_sel')])).toEqual(['_case_sel', 'a', '_case_sel#1']);
  });
  it('draws only the rows in view, with a margin', () => {
    expect(visibleRange(1000, 0, 260, 26, 10)).toEqual([0, 20]);
    expect(visibleRange(1000, 26000 - 260, 260, 26, 10)).toEqual([980, 1000]);
  });
  it('an empty or out-of-range number field is no number', () => {
    expect(wholeInRange('', 1, 65535)).toBeNull();
    expect(wholeInRange('0', 1, 65535)).toBeNull();
    expect(wholeInRange('70000', 1, 65535)).toBeNull();
    expect(wholeInRange(' 502 ', 1, 65535)).toBe(502);
  });
});
