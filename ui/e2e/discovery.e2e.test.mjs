// Discovery in a network namespace of the test's own: the runtime listens on 127.0.0.1:80 there
// and is announced by mDNS; the back end and Chromium run inside the namespace as well, which is
// deleted afterwards. No multicast leaves the namespace.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { canMakeNetns, createNetns, repoDir, startBackend, startBrowser } from './support/harness.mjs';
import { command, openPage, waitForLog } from './support/ide.mjs';
import { haveRuntimeSim, startRuntimeSim } from './support/runtime-sim.mjs';

const here = new URL('.', import.meta.url).pathname;
const peers = join(repoDir, 'tools', 'test-peers', 'node_modules', 'multicast-dns');
const skip =
  process.env.BRANNOX_E2E_FAKE === '1' || !haveRuntimeSim() || !canMakeNetns() || !existsSync(peers)
    ? 'needs root for a network namespace, the test runtime and the npm test peers'
    : false;

let ns;
let session;
let sim;
let responder;

before(async () => {
  if (skip) return;
  ns = createNetns();
  sim = await startRuntimeSim({ port: 80, wrap: ns.wrap });
  const services = [
    { instance: 'plc-7', port: 80, a: '127.0.0.1' },
    { instance: '<b>x</b>', port: 80, aaaa: '::1' },
  ];
  responder = spawn(...ns.wrap.slice(0, 1), [...ns.wrap.slice(1), process.execPath, join(here, 'support', 'mdns-responder.cjs'), JSON.stringify(services)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    responder.stdout.once('data', resolve);
    responder.once('exit', (c) => reject(new Error(`responder exited (${c})`)));
  });
  const backend = await startBackend({ env: { BRANNOX_TEST_COMMANDS: '1' }, netns: ns.name });
  const browser = await startBrowser({ netns: ns.name });
  session = { backend, browser };
});

after(async () => {
  await session?.browser.close();
  await session?.backend.stop();
  responder?.stdin.end();
  await sim?.stop();
  ns?.delete();
});

test('Scan Network finds the runtime; a click takes its address, an IPv6 one in brackets', { skip, timeout: 120000 }, async (t) => {
  const page = await openPage(session);
  const reply = await command(page, 'scan_mdns_targets', {});
  if (typeof reply?.error === 'string' && /^command \S+ not found$/.test(reply.error)) {
    t.skip('the back end has no mDNS discovery yet');
    return;
  }
  await page.getByRole('tab', { name: 'Target', exact: true }).click();
  const panel = page.getByTestId('target-panel');
  assert.equal(await panel.getByRole('button', { name: '192.168.1.100' }).count(), 1);
  await panel.getByRole('button', { name: 'Scan Network' }).click();
  await panel.getByRole('button', { name: 'Scanning...' }).waitFor();
  assert.equal(await panel.getByRole('button', { name: '192.168.1.100' }).count(), 0);
  await waitForLog(page, /Found \d+ device\(s\) on network/);
  const found = panel.getByTestId('discovered-targets');
  await found.getByRole('button', { name: 'plc-7 (127.0.0.1)' }).waitFor();
  // Markup in a name is shown as text.
  await found.getByRole('button', { name: '<b>x</b> (::1)' }).waitFor();
  assert.equal(await found.locator('b').count(), 0);
  await found.getByRole('button', { name: '<b>x</b> (::1)' }).click();
  assert.equal(await panel.getByLabel('Target address').inputValue(), '[::1]');
  await found.getByRole('button', { name: 'plc-7 (127.0.0.1)' }).click();
  assert.equal(await panel.getByLabel('Target address').inputValue(), '127.0.0.1');
  await panel.getByRole('button', { name: 'Connect', exact: true }).click();
  await waitForLog(page, 'Connected to target 127.0.0.1');
  await panel.getByRole('button', { name: 'Build & Deploy' }).click();
  await waitForLog(page, /Deployed \d+ bytes to 127\.0\.0\.1/);
  await sim.waitFor((l) => l.event === 'deploy', { what: 'deploy' });
  await page.close();
});
