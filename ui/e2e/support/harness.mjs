// Starts the back end in its loopback browser mode and a headless Chromium on it.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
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
 * environment. Its update check goes to a closed loopback port unless `env` names a test server.
 */
export async function startBackend({ env = {} } = {}) {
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
  const child = spawn(cmd, args, { cwd: workDir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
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

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'brannox-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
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

export function tempDir(prefix = 'brannox-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}
