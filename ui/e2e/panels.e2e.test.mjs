// The watch, runtime, timing, histogram, simulation and I/O panels in a real browser against the back end
// (and a Modbus/TCP device served by pymodbus on loopback).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { repoDir } from './support/harness.mjs';
import { build, command, emit, openPage, run, setEditorText, startSession, stop, waitForLog } from './support/ide.mjs';

let session;
const shots = process.env.BRANNOX_E2E_SHOTS;

before(async () => {
  session = await startSession();
});
after(async () => {
  await session?.stop();
});

const valueOf = (page, name) => page.locator(`tr[data-name="${name}"] .watch-value`);
const counterValue = async (page) => Number(await valueOf(page, 'counter').innerText());

async function startDefault(page) {
  await build(page);
  await run(page);
  await page.locator('[data-testid=watch-table] tr[data-name=counter]').waitFor();
}

describe('watch table', () => {
  test('forcing by typed value, toggle, release; misfits and cancels force nothing', async () => {
    const page = await openPage(session);
    await startDefault(page);
    // Escape and blanks force nothing.
    await valueOf(page, 'counter').click();
    await page.getByLabel('Force value').fill('5');
    await page.keyboard.press('Escape');
    await valueOf(page, 'counter').click();
    await page.getByLabel('Force value').fill('   ');
    await page.keyboard.press('Enter');
    // Text that is no INT is refused before anything is sent.
    await valueOf(page, 'counter').click();
    await page.getByLabel('Force value').fill('abc');
    await page.keyboard.press('Enter');
    await waitForLog(page, 'Force failed: "abc" is not a valid INT');
    assert.doesNotMatch(await page.getByTestId('runtime-log').innerText(), /Forced counter/);

    // " 7 " forces 7, shown amber and held against the counting program.
    await valueOf(page, 'counter').click();
    await page.getByLabel('Force value').fill(' 7 ');
    await page.keyboard.press('Enter');
    await page.locator('tr[data-name=counter][data-quality=forced]').waitFor();
    await page.waitForTimeout(400);
    assert.equal(await counterValue(page), 7);
    assert.equal(await valueOf(page, 'counter').evaluate((e) => getComputedStyle(e).color), 'rgb(245, 158, 11)');
    if (shots) await page.screenshot({ path: join(shots, 'watch-forced.png') });
    await page.locator('tr[data-name=counter]').getByTitle('Unforce').click();
    await page.waitForFunction(() => Number(document.querySelector('tr[data-name=counter] .watch-value')?.textContent) !== 7);

    // The BOOL toggle forces the opposite and holds it: the counter stops.
    await page.locator('tr[data-name=enable] .watch-toggle').click();
    await page.locator('tr[data-name=enable][data-quality=forced]').waitFor();
    assert.equal(await page.locator('tr[data-name=enable] .watch-toggle').innerText(), 'FALSE');
    const held = await counterValue(page);
    await page.waitForTimeout(300);
    assert.equal(await counterValue(page), held);
    await page.locator('tr[data-name=enable]').getByTitle('Unforce').click();
    await page.locator('tr[data-name=enable][data-quality=good]').waitFor();
    await stop(page);
    await page.close();
  });
});

describe('runtime, timing and histogram', () => {
  test('figures move while running; fields lock only then; chart path, watchdog line and hover', async () => {
    const page = await openPage(session);
    const scan = page.getByLabel('Scan', { exact: true });
    const watchdog = page.getByLabel('Watchdog', { exact: true });
    // An emptied or zero field does not reach a start: leaving it restores or clamps.
    await scan.fill('');
    await scan.blur();
    assert.equal(await scan.inputValue(), '10');
    await watchdog.fill('0');
    await watchdog.blur();
    assert.equal(await watchdog.inputValue(), '10');
    await watchdog.fill('1000');
    await watchdog.blur();
    await scan.fill('5');
    await startDefault(page);
    assert.equal(await scan.isDisabled(), true);
    assert.equal(await watchdog.isDisabled(), true);
    const c0 = Number(await page.getByTestId('cycle-count').innerText());
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid=cycle-count]')?.textContent) > n + 5, c0);
    await page.getByTestId('cycle-times').waitFor();
    await page.getByTestId('cycle-bars').waitFor();

    await page.getByRole('tab', { name: 'Timing' }).click();
    const line = page.locator('.timing-line');
    // Short cycles draw along the baseline, which has no height to be "visible".
    await line.waitFor({ state: 'attached' });
    assert.match(await line.getAttribute('d'), /^M \d+\.\d \d+\.\d( L \d+\.\d \d+\.\d)+$/);
    assert.equal(await page.locator('.watchdog-line text').textContent(), 'watchdog 1000ms');
    const hover = page.locator('.timing-hover');
    const width = (await hover.boundingBox()).width;
    await hover.hover({ position: { x: width * 0.5, y: 4 } });
    assert.match(await page.locator('.timing-tooltip text').textContent(), /^#\d+ — \d+\.\d\dms$/);
    await page.getByRole('tab', { name: 'Timing' }).hover();
    assert.equal(await page.locator('.timing-tooltip').count(), 0);
    if (shots) await page.screenshot({ path: join(shots, 'timing.png') });

    await page.getByRole('tab', { name: 'Histogram' }).click();
    const stats = page.getByTestId('cycle-histogram').locator('.cycle-graph-stats');
    await stats.getByText('P95:').waitFor();
    assert.equal(await page.locator('.histogram-bin').count(), 12);
    await stop(page);
    assert.equal(await scan.isDisabled(), false);

    // A history with gaps (non-finite times) still draws, and a remote error report has no figures.
    await page.getByRole('tab', { name: 'Timing' }).click();
    await emit(page, 'runtime-state', { state: 'paused', cycle_count: 3, last_cycle_ms: 1, avg_cycle_ms: 1, cycle_history: [1, null, 2, 3] });
    await page.waitForFunction(() => document.querySelector('[data-testid=cycle-count]')?.textContent === '3');
    assert.doesNotMatch(await line.getAttribute('d'), /NaN/);
    await hover.hover({ position: { x: width / 3, y: 4 } });
    assert.equal(await page.locator('.timing-tooltip').count(), 0);
    await hover.hover({ position: { x: width * 2 / 3, y: 4 } });
    assert.match(await page.locator('.timing-tooltip text').textContent(), /^#2 — 2\.00ms$/);
    await emit(page, 'runtime-state', { state: 'error', error_message: 'remote <b>fault</b>' });
    await waitForLog(page, 'Runtime error: remote <b>fault</b>');
    assert.equal(await page.getByTestId('cycle-count').innerText(), '—');
    await emit(page, 'runtime-state', { state: 'stopped', cycle_count: 0, last_cycle_ms: 0, avg_cycle_ms: 0, cycle_history: [] });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

const SIM_PROGRAM = `PROGRAM Sim
VAR
    X0 : BOOL;
    X1 : BOOL;
    Y0 : BOOL;
    M5 : BOOL;
    T1 : INT;
    counter : INT;
    _tmp : INT;
END_VAR
    Y0 := X0 AND X1;
    M5 := NOT M5;
    counter := counter + 1;
    _tmp := counter;
    T1 := 2;
END_PROGRAM`;

describe('simulation panel', () => {
  test('groups, toggles, Reset All; outputs follow', async () => {
    const page = await openPage(session);
    await page.getByRole('tab', { name: 'Simulation' }).click();
    await page.getByText('Compile and run the program to enable simulation.').waitFor();
    await setEditorText(page, SIM_PROGRAM);
    await build(page);
    await run(page);
    await page.getByRole('tab', { name: 'Simulation' }).click();
    const panel = page.getByTestId('simulation-panel');
    await panel.waitFor();
    const titles = async (column) =>
      page.locator(`[data-column="${column}"] [data-group]`).evaluateAll((els) => els.map((e) => e.firstElementChild.textContent));
    assert.deepEqual(await titles('Inputs (Toggle)'), ['Inputs (2)']);
    assert.deepEqual(await titles('Outputs (Monitor)'), ['Outputs (1)']);
    assert.deepEqual(await titles('Internal Variables'), ['Internal Relays (1)', 'Timers (1)', 'counter (1)', 'Other (1)']);
    const sw = (n) => panel.locator(`[data-name=${n}] [role=switch]`);
    await sw('X0').click();
    await sw('X1').click();
    await panel.locator('[data-column="Outputs (Monitor)"] [data-name=Y0] .sim-lamp.on').waitFor();
    await panel.getByRole('button', { name: 'Reset All (2)' }).click();
    await panel.locator('[data-column="Outputs (Monitor)"] [data-name=Y0] .sim-lamp:not(.on)').waitFor();
    assert.equal(await panel.getByRole('button', { name: /Reset All/ }).count(), 0);
    assert.equal(await sw('X0').getAttribute('aria-checked'), 'false');
    if (shots) await page.screenshot({ path: join(shots, 'simulation.png') });
    // A Stop releases what the panel held, so a Single Scan afterwards sees free inputs.
    await sw('X0').click();
    await sw('X1').click();
    await panel.locator('[data-column="Outputs (Monitor)"] [data-name=Y0] .sim-lamp.on').waitFor();
    await stop(page);
    await page.getByRole('button', { name: 'Single Scan' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'PAUSED');
    await page.locator('[data-column="Outputs (Monitor)"] [data-name=Y0] .sim-lamp:not(.on)').waitFor();
    assert.equal(await page.locator('tr[data-name=X0]').getAttribute('data-quality'), 'good');
    await page.close();
  });

  test('a force that fails rolls the switch back', async () => {
    const { startBackend } = await import('./support/harness.mjs');
    // A fresh back end that has built but never run has no machine to force.
    const backend = await startBackend({ env: { BRANNOX_TEST_COMMANDS: '1' } });
    try {
      const page = await openPage({ backend, browser: session.browser });
      await setEditorText(page, SIM_PROGRAM);
      await build(page);
      await emit(page, 'runtime-state', { state: 'paused', cycle_count: 0, last_cycle_ms: 0, avg_cycle_ms: 0, cycle_history: [] });
      await page.getByRole('tab', { name: 'Simulation' }).click();
      const sw = page.locator('[data-column="Inputs (Toggle)"] [data-name=X0] [role=switch]');
      await sw.click();
      await waitForLog(page, /Force failed: /);
      await page.getByRole('tab', { name: 'Simulation' }).click();
      assert.equal(await sw.getAttribute('aria-checked'), 'false');
      assert.equal(await page.getByText('FORCED').count(), 0);
      await page.close();
    } finally {
      await backend.stop();
    }
  });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function startModbus() {
  const port = await freePort();
  const child = spawn('/usr/bin/python3', [join(repoDir, 'libs/modbus/tests/modbus_server.py'), String(port)], { stdio: 'ignore' });
  const deadline = Date.now() + 15000;
  for (;;) {
    const ok = await new Promise((r) => {
      const sock = new (require_net().Socket)();
      sock.once('connect', () => (sock.destroy(), r(true)));
      sock.once('error', () => r(false));
      sock.connect(port, '127.0.0.1');
    });
    if (ok) break;
    if (Date.now() > deadline) throw new Error('modbus test server did not start');
    await new Promise((r) => setTimeout(r, 200));
  }
  return { port, stop: () => child.kill('SIGTERM') };
}

import * as net from 'node:net';
const require_net = () => net;

function readHolding(port, address) {
  const script = `from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=${port})
c.connect()
r = c.read_holding_registers(${address}, 1)
print(r.registers[0])
c.close()`;
  return Number(execFileSync('/usr/bin/python3', ['-c', script], { encoding: 'utf8' }).trim());
}

describe('I/O panels', () => {
  test('driver: default ports, presets, connect, read and write a device, status across tabs', async () => {
    const modbus = await startModbus();
    try {
      const page = await openPage(session);
      await page.getByRole('tab', { name: 'I/O' }).click();
      const panel = page.getByTestId('io-driver-panel');
      const protocol = panel.getByLabel('Protocol');
      const port = panel.getByLabel('Port', { exact: true });
      assert.equal(await port.inputValue(), '502');
      for (const [label, want] of [['S7', '102'], ['EtherNet/IP', '44818'], ['MQTT', '1883'], ['OPC-UA', '4840'], ['Modbus', '502']]) {
        await protocol.selectOption({ label });
        assert.equal(await port.inputValue(), want, label);
      }
      await panel.getByRole('button', { name: 'ESP32 Tester' }).click();
      assert.equal(await panel.getByLabel('Host').inputValue(), '192.168.1.100');
      await panel.getByRole('button', { name: 'Local Simulator' }).click();
      assert.equal(await panel.getByLabel('Host').inputValue(), '127.0.0.1');
      assert.equal(await panel.getByLabel('Unit ID').inputValue(), '1');
      // Emptied fields send nothing.
      await port.fill('');
      assert.equal(await panel.getByRole('button', { name: 'Connect' }).isDisabled(), true);
      await port.fill(String(modbus.port));
      await panel.getByRole('button', { name: 'Connect' }).click();
      await panel.getByText(`Connected 127.0.0.1:${modbus.port}`).waitFor();
      assert.equal(await protocol.isDisabled(), true);
      assert.equal(await panel.getByRole('button', { name: 'Local Simulator' }).count(), 0);

      const address = panel.getByLabel('Address');
      // The test address is a memory word: holding register 1000 and up on a Modbus device.
      await address.fill('5');
      await panel.getByRole('button', { name: 'Read' }).click();
      await panel.getByTestId('io-test-result').getByText(/^Result: .*4242/).waitFor();
      await address.fill('10');
      await panel.getByLabel('Value').fill('');
      assert.equal(await panel.getByRole('button', { name: 'Write' }).isDisabled(), true);
      await panel.getByLabel('Value').fill('777');
      await panel.getByRole('button', { name: 'Write' }).click();
      await waitForLog(page, `Wrote 777 → addr[10]`);
      assert.equal(readHolding(modbus.port, 1010), 777);

      // Shown anew after another tab, the panel asks the back end what it holds.
      await page.getByRole('tab', { name: 'Watch' }).click();
      await page.getByRole('tab', { name: 'I/O' }).click();
      await panel.getByText(`Connected 127.0.0.1:${modbus.port}`).waitFor();
      await panel.getByRole('button', { name: 'Disconnect' }).click();
      await panel.getByText('Disconnected').waitFor();
      if (shots) await page.screenshot({ path: join(shots, 'io.png') });
      await page.close();
    } finally {
      modbus.stop();
    }
  });

  test('mappings: Auto-Map, a pin by name, a stale row and the footer', async () => {
    const page = await openPage(session);
    await page.getByRole('tab', { name: 'I/O' }).click();
    await page.getByText('Build a program to see available variables for mapping.').waitFor();
    const program = (withRelay) => `PROGRAM Board
VAR
${withRelay ? '    relay0 : BOOL;\n' : ''}    blue : BOOL;
    lamp : BOOL;
    x : BOOL;
END_VAR
    lamp := x;
END_PROGRAM`;
    await setEditorText(page, program(true));
    await build(page);
    await page.getByRole('tab', { name: 'I/O' }).click();
    const panel = page.getByTestId('io-mapping-panel');
    await panel.getByRole('button', { name: 'Auto-Map' }).click();
    const target = (v) => panel.locator(`.mapping-row[data-variable=${v}] .mapping-target`);
    await target('relay0').getByText('Relay 0').waitFor();
    assert.equal(await target('blue').innerText(), 'Blue');
    assert.equal(await panel.getByTestId('mapping-footer').innerText(), '2/4 mapped');
    await panel.getByRole('button', { name: 'lamp' }).click();
    const editor = panel.getByTestId('mapping-editor');
    await editor.getByLabel('Pin').selectOption({ label: 'Blue' });
    await editor.getByLabel('Driver').selectOption('modbus');
    assert.equal(await editor.getByLabel('Address').getAttribute('placeholder'), '40001');
    await editor.getByLabel('Address').fill('   ');
    assert.equal(await editor.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await editor.getByLabel('Address').fill(' 40010 ');
    await editor.getByRole('button', { name: 'Save' }).click();
    assert.equal(await target('lamp').innerText(), 'Modbus:40010');
    assert.equal(await panel.getByTestId('mapping-footer').innerText(), '3/4 mapped');

    await page.locator('.cm-content').click();
    await setEditorText(page, program(false));
    await build(page);
    await page.getByRole('tab', { name: 'I/O' }).click();
    const stale = panel.locator('.mapping-row[data-variable=relay0]');
    await stale.getByText('!').waitFor();
    assert.equal(await stale.evaluate((e) => getComputedStyle(e).opacity), '0.5');
    assert.equal(await stale.locator('[title]').first().getAttribute('title'), 'relay0 — variable no longer exists');
    assert.equal(await panel.getByTestId('mapping-footer').innerText(), '3/3 mapped');
    await page.close();
  });
});
