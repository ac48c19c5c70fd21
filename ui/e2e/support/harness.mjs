// Starts the back end in its loopback browser mode and a headless Chromium on it.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '..', '..');
export const repoDir = resolve(uiDir, '..');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

export function backendBinary() {
  return process.env.BRANNOX_PLC ?? join(repoDir, 'build', 'bin', 'brannox-plc');
}

/**
 * The real back end, or the page's stand-in when BRANNOX_E2E_FAKE=1; `env` adds to its
 * environment, and `netns` runs it inside that network namespace. Its update check goes to a
 * closed loopback port unless `env` names a test server.
 */
export async function startBackend({ env = {}, netns } = {}) {
  const workDir = mkdtempSync(join(tmpdir(), 'brannox-e2e-cwd-'));
  const fake = process.env.BRANNOX_E2E_FAKE === '1';
  const cmd = fake ? process.execPath : backendBinary();
  const args = fake
    ? [join(here, 'fake-backend.mjs'), '--port', '0']
    : ['--serve', '--port', '0'];
  if (!fake && !existsSync(cmd)) throw new Error(`back end not built: ${cmd}`);
  const childEnv = {
    ...process.env,
    BRANNOX_UPDATER_ENDPOINT: 'https://127.0.0.1:9/update/{{target}}/{{arch}}/{{current_version}}',
    ...env,
  };
  const [file, argv] = netns ? ['ip', ['netns', 'exec', netns, cmd, ...args]] : [cmd, args];
  const child = spawn(file, argv, { cwd: workDir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let errText = '';
  child.stderr.on('data', (d) => (errText += d));
  const url = await new Promise((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`back end did not start: ${out} ${errText}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /serving (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`back end exited (${code}): ${errText}`)));
  });
  return {
    url,
    workDir,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => {
        if (child.exitCode !== null) r();
        else child.once('exit', r);
        setTimeout(r, 3000);
      });
      rmSync(workDir, { recursive: true, force: true });
    },
  };
}

/** Headless Chromium; with `netns` it runs inside that network namespace through a wrapper. */
export async function startBrowser({ netns } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'brannox-e2e-profile-'));
  let executablePath = '/usr/bin/chromium';
  if (netns) {
    executablePath = join(profile, 'chromium-in-netns');
    writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  }
  const context = await chromium.launchPersistentContext(join(profile, 'profile'), {
    executablePath,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1400, height: 860 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const run = (...argv) => execFileSync(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });

/** Whether this test run may make network namespaces (root, with `ip`). */
export function canMakeNetns() {
  if (process.getuid?.() !== 0) return false;
  try {
    run('ip', 'netns', 'list');
    return true;
  } catch {
    return false;
  }
}

/**
 * A fresh network namespace with only its own loopback, which carries multicast, so that mDNS
 * traffic stays inside it. Delete it when done.
 */
export function createNetns(prefix = 'brannox-e2e') {
  const name = `${prefix}-${process.pid}-${Math.floor(Math.random() * 1e6)}`;
  run('ip', 'netns', 'add', name);
  try {
    run('ip', '-n', name, 'link', 'set', 'lo', 'up');
    run('ip', '-n', name, 'link', 'set', 'lo', 'multicast', 'on');
    run('ip', '-n', name, 'route', 'add', '224.0.0.0/4', 'dev', 'lo');
  } catch (e) {
    run('ip', 'netns', 'delete', name);
    throw e;
  }
  return {
    name,
    wrap: ['ip', 'netns', 'exec', name],
    delete() {
      try {
        run('ip', 'netns', 'delete', name);
      } catch {
        // already gone
      }
    },
  };
}

export function tempDir(prefix = 'brannox-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}
