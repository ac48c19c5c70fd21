// Remote targets in a real browser: the back end against the test runtime brannox-runtime-sim on
// loopback (WebSocket, HTTP deploy), a scripted SCADA server, and for discovery a network
// namespace of the test's own.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { tempDir } from './support/harness.mjs';
import { answerFileDialog, build, command, openPage, run, startSession, waitForLog } from './support/ide.mjs';
import { haveRuntimeSim, startRuntimeSim } from './support/runtime-sim.mjs';

const skip = process.env.BRANNOX_E2E_FAKE === '1' || !haveRuntimeSim() ? 'needs the real back end and the test runtime' : false;
let session;
const sims = [];

before(async () => {
  if (skip) return;
  session = await startSession();
});
after(async () => {
  for (const s of sims) await s.stop();
  await session?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runtime() {
  const sim = await startRuntimeSim();
  sims.push(sim);
  return sim;
}

/** True when the back end serves the command (some come with later parts of the back end). */
async function serves(page, name) {
  const reply = await command(page, name, {});
  return !(typeof reply?.error === 'string' && /^command \S+ not found$/.test(reply.error));
}

const logOf = (page) => page.evaluate(() => document.querySelector('[data-testid=runtime-log]')?.innerText ?? '');

async function targetTab(page) {
  await page.getByRole('tab', { name: 'Target', exact: true }).click();
  return page.getByTestId('target-panel');
}

async function connect(page, address) {
  const panel = await targetTab(page);
  await panel.getByLabel('Target address').fill(address);
  await panel.getByRole('button', { name: 'Connect', exact: true }).click();
  await waitForLog(page, `Connected to target ${address}`);
  await panel.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
  return panel;
}

const modeActive = (panel, label) =>
  panel.getByRole('button', { name: label, exact: true }).evaluate((b) => b.classList.contains('active'));

const counterValue = async (page) =>
  Number(await page.locator('tr[data-name="counter"] .watch-value').first().innerText());

describe('WebSocket target', { skip }, () => {
  test('connect, deploy, run with rising values, force, stop, disconnect without reconnection', async () => {
    const sim = await runtime();
    const page = await openPage(session);
    const panel = await connect(page, sim.address);
    assert.equal(await modeActive(panel, 'Remote'), true);
    assert.equal(await panel.getByLabel('Target address').isDisabled(), true);
    await panel.getByRole('button', { name: 'Build & Deploy' }).click();
    await waitForLog(page, new RegExp(`Deployed \\d+ bytes to ${sim.address.replace(/\./g, '\\.')}`));
    const deployed = await sim.waitFor((l) => l.event === 'deploy', { what: 'deploy' });
    assert.ok(deployed.instructions > 0);

    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await waitForLog(page, 'Remote runtime started');
    await page.getByRole('tab', { name: 'Watch', exact: true }).click();
    await page.locator('tr[data-name="counter"]').first().waitFor();
    const first = await counterValue(page);
    await page.waitForFunction(
      (n) => Number(document.querySelector('tr[data-name="counter"] .watch-value')?.textContent) > n,
      first,
    );

    // A force from the watch table goes to the runtime.
    await page.locator('tr[data-name="counter"] .watch-value').first().click();
    await page.getByLabel('Force value').fill('7');
    await page.keyboard.press('Enter');
    await waitForLog(page, 'Forced counter := 7');
    await sim.waitFor((l) => l.event === 'frame' && /force/i.test(JSON.stringify(l)), { what: 'FORCE frame' });
    await page.getByRole('tab', { name: 'Watch', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('tr[data-name="counter"] .watch-value')?.textContent === '7');

    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await waitForLog(page, 'Remote runtime stopped');

    const mark = sim.lines.length;
    await (await targetTab(page)).getByRole('button', { name: 'Disconnect', exact: true }).click();
    await waitForLog(page, 'Disconnected from target');
    await sim.waitFor((l) => l.event === 'ws-closed', { from: mark, what: 'ws-closed' });
    await sleep(2500);
    const text = await logOf(page);
    assert.doesNotMatch(text, /Attempting to reconnect|Target device disconnected/);
    assert.equal(await modeActive(panel, 'Local'), true);
    assert.equal(sim.log('ws-open').length, 1);
    await page.close();
  });

  test('a dropped connection reconnects; a runtime gone for good ends in local mode', async () => {
    const sim = await runtime();
    const page = await openPage(session);
    const panel = await connect(page, sim.address);
    await sim.control({ cmd: 'drop' });
    await waitForLog(page, 'Target device disconnected');
    await waitForLog(page, `Attempting to reconnect to ${sim.address}...`);
    await waitForLog(page, `Reconnected to ${sim.address} (attempt 1)`);
    await panel.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
    assert.equal(await modeActive(panel, 'Remote'), true);

    await sim.stop();
    await waitForLog(page, 'Reconnect attempt 1 failed');
    await waitForLog(page, `Auto-reconnect to ${sim.address} failed after 3 attempts`);
    assert.equal(await modeActive(panel, 'Local'), true);
    await panel.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    const text = await logOf(page);
    assert.match(text, /Reconnect attempt 2 failed[\s\S]*Reconnect attempt 3 failed/);
    assert.doesNotMatch(text, /Connecting\.\.\.|Deploying\.\.\./);
    await page.close();
  });

  test('the end of the connection arriving before the reply of Disconnect is no drop', async () => {
    const sim = await runtime();
    const page = await openPage(session);
    await connect(page, sim.address);
    const mark = sim.lines.length;
    await page.route('**/ipc/target_disconnect', async (route) => {
      const response = await route.fetch();
      // Hold the reply until the runtime has seen the connection end (its event is out by then).
      await sim.waitFor((l) => l.event === 'ws-closed', { from: mark, what: 'ws-closed' });
      await sleep(500);
      await route.fulfill({ response });
    });
    await (await targetTab(page)).getByRole('button', { name: 'Disconnect', exact: true }).click();
    await waitForLog(page, 'Disconnected from target');
    await page.unroute('**/ipc/target_disconnect');
    // Connect again at once: the runtime sees one new connection and no reconnection follows.
    await connect(page, sim.address);
    await sleep(2500);
    assert.doesNotMatch(await logOf(page), /Attempting to reconnect/);
    assert.equal(sim.log('ws-open').length, 2);
    await page.close();
  });

  test('three failed deploys, and a failed diagram conversion that deploys nothing', async () => {
    const sim = await runtime();
    const dir = tempDir('brannox-remote-');
    writeFileSync(join(dir, 'Broken.fbd'), '{"version": "1.0", "nodes": [');
    const page = await openPage(session);
    const panel = await connect(page, sim.address);
    await sim.control({ cmd: 'http', status: 500, body: 'bad crc', times: 3 });
    await panel.getByRole('button', { name: 'Build & Deploy' }).click();
    await panel.getByRole('button', { name: 'Deploying...' }).waitFor();
    await waitForLog(page, 'Deploy attempt 1 failed, retrying...');
    await waitForLog(page, 'Deploy attempt 2 failed, retrying...');
    await waitForLog(page, 'Deploy failed after 3 attempts: Deploy failed (HTTP 500 Internal Server Error): bad crc');
    await (await targetTab(page)).getByRole('button', { name: 'Build & Deploy' }).waitFor();
    assert.equal(sim.log('request').filter((r) => r.target === '/api/deploy').length, 3);

    await page.getByRole('button', { name: 'Open Folder' }).click();
    await answerFileDialog(page, dir, 'Select Folder');
    await page.locator('.file-item', { hasText: 'Broken.fbd' }).click();
    await page.locator('.editor-tab.active', { hasText: 'Broken.fbd' }).waitFor();
    const requests = sim.log('request').length;
    await (await targetTab(page)).getByRole('button', { name: 'Build & Deploy' }).click();
    await waitForLog(page, 'Deploy failed: compilation errors');
    await sleep(500);
    assert.equal(sim.log('request').length, requests);
    await page.close();
  });
});

/** A SCADA server that refuses the first registration and accepts the next, recording them. */
async function startScada() {
  const posts = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      posts.push({ method: req.method, url: req.url, body });
      const first = posts.length === 1;
      res.writeHead(first ? 503 : 201, { 'Content-Type': 'application/json' });
      res.end(first ? '{"error":"busy"}' : '{"id":"<b>dev-1</b>","status":"registered"}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, posts, close: () => new Promise((r) => server.close(r)) };
}

describe('SCADA registration', { skip }, () => {
  test('503 then 201: one retry, the reply logged as text', async (t) => {
    const sim = await runtime();
    const page = await openPage(session);
    if (!(await serves(page, 'register_scada_device'))) {
      t.skip('the back end has no SCADA registration yet');
      await page.close();
      return;
    }
    const scada = await startScada();
    try {
      const panel = await connect(page, sim.address);
      await panel.getByLabel('SCADA URL').fill(scada.url);
      assert.match(await panel.innerText(), new RegExp(`Device: ESP32-${sim.address.replace(/\./g, '\\.')} \\| Transport: websocket`));
      await panel.getByRole('button', { name: 'Register in SCADA' }).click();
      await waitForLog(page, 'SCADA registration attempt 1 failed, retrying...');
      await waitForLog(page, /Registered in SCADA: /);
      assert.equal(scada.posts.length, 2);
      assert.equal(scada.posts[1].url, '/api/v1/brannox-plc/devices');
      assert.deepEqual(JSON.parse(scada.posts[1].body), {
        interval_ms: 1000,
        name: `ESP32-${sim.address}`,
        transport: 'websocket',
        url: `ws://${sim.address}/ws/plc`,
      });
      await waitForLog(page, 'Registered in SCADA: {"id":"<b>dev-1</b>","status":"registered"}');
      assert.equal(await page.locator('[data-testid=runtime-log] b').count(), 0);
    } finally {
      await scada.close();
    }
    await page.close();
  });
});

/** A random loopback address other than 127.0.0.1, so that port 50051 is free there. */
const randomLoopback = () => `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;

describe('gRPC target', { skip }, () => {
  test('connect, deploy, run, force, stop and disconnect over gRPC alone', async (t) => {
    const page = await openPage(session);
    if (!(await serves(page, 'grpc_connect'))) {
      t.skip('the back end has no gRPC connection yet');
      await page.close();
      return;
    }
    const host = randomLoopback();
    let sim;
    try {
      sim = await startRuntimeSim({ grpcHost: host });
    } catch {
      t.skip('the test runtime serves no gRPC yet');
      await page.close();
      return;
    }
    sims.push(sim);
    // A local run first, so that the watch table has rows; Connect stops it.
    await build(page);
    await run(page);
    await page.getByRole('tab', { name: 'Watch', exact: true }).click();
    await page.locator('tr[data-name="counter"]').first().waitFor();

    const panel = await targetTab(page);
    await panel.getByRole('button', { name: 'Linux (gRPC)' }).click();
    await connect(page, host);
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
    await panel.getByRole('button', { name: 'Build & Deploy' }).click();
    await waitForLog(page, new RegExp(`Deployed \\d+ bytes to ${host.replace(/\./g, '\\.')}`));
    await sim.waitFor((l) => l.event === 'deploy', { what: 'deploy' });

    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await waitForLog(page, 'Remote runtime started (gRPC)');
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'RUNNING');
    await sim.waitFor((l) => l.event === 'grpc' && l.method === 'Start', { what: 'gRPC Start' });

    // A force from the watch table goes to the runtime over gRPC.
    await page.getByRole('tab', { name: 'Watch', exact: true }).click();
    await page.locator('tr[data-name="counter"] .watch-value').first().click();
    await page.getByLabel('Force value').fill('7');
    await page.keyboard.press('Enter');
    await waitForLog(page, 'Forced counter := 7');
    await sim.waitFor((l) => l.event === 'grpc' && l.method === 'ForceVariable', { what: 'gRPC ForceVariable' });

    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await waitForLog(page, 'Remote runtime stopped (gRPC)');
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
    assert.equal(sim.log('ws-open').length, 0);
    await (await targetTab(page)).getByRole('button', { name: 'Disconnect', exact: true }).click();
    await waitForLog(page, 'Disconnected from target');
    await (await targetTab(page)).getByRole('button', { name: 'Connect', exact: true }).waitFor();
    await page.close();
  });

  test('a gRPC runtime that is not there: Connect fails within the connect time-out', async (t) => {
    const page = await openPage(session);
    if (!(await serves(page, 'grpc_connect'))) {
      t.skip('the back end has no gRPC connection yet');
      await page.close();
      return;
    }
    const panel = await targetTab(page);
    await panel.getByRole('button', { name: 'Linux (gRPC)' }).click();
    await panel.getByLabel('Target address').fill(randomLoopback());
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    await waitForLog(page, /Connection failed: gRPC connect failed: /);
    await panel.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Build & Deploy' }).isDisabled(), true);
    await page.close();
  });
});
