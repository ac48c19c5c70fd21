// Smoke test of the desktop window under Xvfb: the page comes from the assets embedded in the
// binary, Ctrl+B builds (the Run button lights up), Ctrl+Shift+F and a typed query search the open
// file (the places of the hits show in the accent colour), and screenshots are kept.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { backendBinary, tempDir } from './support/harness.mjs';

const here = new URL('.', import.meta.url).pathname;
const binary = backendBinary();
const skip = process.env.BRANNOX_E2E_FAKE === '1' || !existsSync(binary) || !existsSync('/usr/bin/xvfb-run')
  ? 'needs the built desktop binary and xvfb-run'
  : false;

// The accent green of the enabled Run and Build buttons.
function accentPixels(png) {
  const txt = execFileSync('convert', [png, '-depth', '8', 'txt:-'], { maxBuffer: 1 << 28 }).toString();
  return (txt.match(/#22C55E/gi) ?? []).length;
}

test('desktop window loads the embedded page and builds', { skip, timeout: 90000 }, async () => {
  const dir = process.env.BRANNOX_E2E_SHOTS ?? tempDir('brannox-desktop-');
  const before = join(dir, 'desktop-before.png');
  const afterShot = join(dir, 'desktop-after.png');
  const searchShot = join(dir, 'desktop-search.png');
  const keys = (...k) => `/usr/bin/python3 "${join(here, 'support', 'xkeys.py')}" ${k.join(' ')}`;
  const script = join(dir, 'desktop-run.sh');
  writeFileSync(
    script,
    [
      'set -e',
      `"${binary}" & app=$!`,
      'sleep 8',
      `import -window root "${before}"`,
      `/usr/bin/python3 "${join(here, 'support', 'xkeys.py')}" ctrl b`,
      'sleep 3',
      `import -window root "${afterShot}"`,
      keys('ctrl', 'shift', 'f'),
      'sleep 1',
      ...[...'counter'].map((c) => keys(c)),
      keys('Return'),
      'sleep 2',
      `import -window root "${searchShot}"`,
      'kill $app; wait $app || true',
    ].join('\n'),
  );
  const workDir = tempDir('brannox-desktop-cwd-');
  await new Promise((resolve, reject) => {
    const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'bash', script], { cwd: workDir, stdio: 'inherit' });
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`desktop run failed (${code})`))));
  });
  const greenBefore = accentPixels(before);
  const greenAfter = accentPixels(afterShot);
  assert.ok(greenBefore > 200, `the page did not render (${greenBefore} accent pixels)`);
  assert.ok(greenAfter > greenBefore + 300, `Build did not enable Run (${greenBefore} -> ${greenAfter})`);
  const greenSearch = accentPixels(searchShot);
  assert.ok(greenSearch > greenAfter + 40, `the search showed no hits (${greenAfter} -> ${greenSearch})`);
});
