// Smoke test of the desktop window under Xvfb: the page comes from the assets embedded in the
// binary, Ctrl+B builds (the Run button lights up), the whole toolbar shows in the 1200 x 800
// window, and screenshots are kept.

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
  return colourPixels(png, /#22C55E/gi);
}

function colourPixels(png, colour, crop) {
  const args = crop ? [png, '-crop', crop, '+repage'] : [png];
  const txt = execFileSync('convert', [...args, '-depth', '8', 'txt:-'], { maxBuffer: 1 << 28 }).toString();
  return (txt.match(colour) ?? []).length;
}

test('desktop window loads the embedded page and builds', { skip, timeout: 90000 }, async () => {
  const dir = process.env.BRANNOX_E2E_SHOTS ?? tempDir('brannox-desktop-');
  const before = join(dir, 'desktop-before.png');
  const afterShot = join(dir, 'desktop-after.png');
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

  // The toolbar of the 1200 px window, kept as its own picture: its last control, the run state
  // (the muted lamp and "STOPPED"), is drawn inside the window's right edge.
  const toolbar = join(dir, 'desktop-toolbar-1200.png');
  execFileSync('convert', [afterShot, '-crop', '1200x44+0+0', '+repage', toolbar]);
  const muted = /#71717A/gi;
  const runState = colourPixels(toolbar, muted, '110x44+1090+0');
  assert.ok(runState > 20, `no run state at the toolbar's right end (${runState} pixels)`);
  const beyond = colourPixels(afterShot, /#111113/gi, '80x44+1200+0');
  assert.equal(beyond, 0, 'the window is wider than 1200 px');
});
