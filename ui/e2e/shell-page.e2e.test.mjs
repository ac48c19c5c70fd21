// The page as a new user meets it, in a real browser against `brannox-plc --serve`: saving every
// example through the file dialog, walking folders in that dialog, the toolbar at the desktop
// window's width in every run state, the gutter at a breakpoint, and a refused update.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { backendBinary, repoDir, startBackend, startBrowser, tempDir } from './support/harness.mjs';

const fake = process.env.BRANNOX_E2E_FAKE === '1';
const signTool = join(repoDir, 'build', 'bin', 'brannox-sign');
const skip = fake || !existsSync(signTool) ? 'needs the built back end and brannox-sign' : false;
const shots = process.env.BRANNOX_E2E_SHOTS;

/** The HTTPS update server of the shell's tests, with a release that another key signed. */
async function startUpdateServer() {
  const dir = tempDir('brannox-update-');
  const child = spawn('/usr/bin/python3', [join(repoDir, 'shell', 'tests', 'update_server.py'), dir], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`update server did not start: ${out}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`update server exited (${code})`)));
  });
  writeFileSync(join(dir, 'release'), 'not the program\n');
  execFileSync(signTool, ['generate', '-p', join(dir, 'other.pub'), '-s', join(dir, 'other.key')]);
  execFileSync(signTool, ['sign', '-s', join(dir, 'other.key'), '-m', join(dir, 'release')]);
  const base = `https://127.0.0.1:${port}`;
  const description = {
    version: '2.1.0',
    notes: 'test release',
    platforms: {
      'linux-x86_64': {
        url: `${base}/release`,
        signature: readFileSync(join(dir, 'release.minisig')).toString('base64'),
      },
    },
  };
  writeFileSync(
    join(dir, 'routes.json'),
    JSON.stringify({
      '/update/linux/x86_64/2.0.2': { status: 200, body: JSON.stringify(description) },
      '/release': { status: 200, file: 'release' },
    }),
  );
  return {
    env: {
      BRANNOX_UPDATER_ENDPOINT: `${base}/update/{{target}}/{{arch}}/{{current_version}}`,
      BRANNOX_UPDATER_CA_FILE: join(dir, 'ca.pem'),
    },
    requests: () => (existsSync(join(dir, 'requests.log')) ? readFileSync(join(dir, 'requests.log'), 'utf8').trim().split('\n') : []),
    stop() {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

let updates;
let backend;
let browser;

before(async () => {
  if (skip) return;
  updates = await startUpdateServer();
  backend = await startBackend({ env: updates.env });
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  updates?.stop();
});

async function openIde(width = 1400, height = 860) {
  const page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.setViewportSize({ width, height });
  await page.goto(backend.url);
  await page.locator('.cm-content').waitFor();
  return page;
}

const fileDialog = (page) => page.getByTestId('file-dialog');

async function waitUntil(check, what, ms = 15000) {
  const until = Date.now() + ms;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const logText = (page) => page.getByTestId('runtime-log').innerText();

async function showLog(page) {
  await page.getByRole('tab', { name: 'Runtime Log' }).click();
}

describe('examples and new files', { skip }, () => {
  test('every example saves through the dialog into the folder the user picks', async () => {
    const page = await openIde();
    const target = realpathSync(tempDir('brannox-examples-'));
    const workDir = realpathSync(backend.workDir);
    await page.getByRole('button', { name: 'Examples' }).click();
    const count = await page.locator('.example-item').count();
    assert.ok(count >= 8 + 3, `only ${count} examples`);
    await page.keyboard.press('Escape');
    const saved = [];
    for (let i = 0; i < count; i++) {
      await page.getByRole('button', { name: 'Examples' }).click();
      await page.locator('.example-item').nth(i).click();
      const name = (await page.locator('.editor-tab.active span').nth(0).innerText()).trim();
      assert.doesNotMatch(name, /[\\/:*?"<>|]/, name);
      await page.keyboard.press('Control+s');
      const dialog = fileDialog(page);
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel('Path').inputValue(), name);
      await page.waitForFunction((w) => document.querySelector('[aria-label=Folder]')?.value === w, workDir);
      await dialog.getByRole('textbox', { name: 'Folder' }).fill(target);
      await dialog.getByRole('textbox', { name: 'Folder' }).press('Enter');
      await page.waitForFunction((t) => document.querySelector('[aria-label=Folder]')?.value === t, target);
      await dialog.getByRole('button', { name: 'Save', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      await waitUntil(() => existsSync(join(target, name)) && !readdirSync(target).some((n) => n.endsWith('.tmp')), name);
      saved.push(name);
      // The tab now stands for the saved file: a second Ctrl+S writes in place, no dialog.
      assert.equal(await page.locator('.editor-tab.active span').nth(0).innerText(), name);
    }
    const onDisk = readdirSync(target).sort();
    assert.deepEqual(onDisk, [...new Set(saved)].sort());
    for (const name of saved) assert.ok(readFileSync(join(target, name), 'utf8').length > 20, name);
    assert.deepEqual(readdirSync(workDir), [], 'nothing was written into the working folder');
    await showLog(page);
    assert.doesNotMatch(await logText(page), /Failed to save/);
    rmSync(target, { recursive: true, force: true });
    await page.close();
  });
});

describe('browser file dialog', { skip }, () => {
  test('".." walks from the working folder up to "/" and the listing follows the folder', async () => {
    const page = await openIde();
    const workDir = realpathSync(backend.workDir);
    const other = realpathSync(tempDir('brannox-walk-'));
    writeFileSync(join(other, 'plant.brnnox'), '{}');
    await page.getByRole('button', { name: 'Open Project' }).click();
    const dialog = fileDialog(page);
    await dialog.waitFor();
    const folder = dialog.getByRole('textbox', { name: 'Folder' });
    const rows = dialog.getByRole('list', { name: 'Folder contents' }).locator('.file-item');
    await page.waitForFunction((w) => document.querySelector('[aria-label=Folder]')?.value === w, workDir);

    const expected = [workDir];
    while (expected.at(-1) !== '/') expected.push(dirname(expected.at(-1)));
    const seen = [await folder.inputValue()];
    for (let i = 1; i < expected.length; i++) {
      await rows.filter({ hasText: /^↑\.\.$/ }).click();
      await page.waitForFunction((f) => document.querySelector('[aria-label=Folder]')?.value === f, expected[i]);
      seen.push(await folder.inputValue());
    }
    assert.deepEqual(seen, expected);
    // At the root there is no way further up; its folders are listed.
    await rows.filter({ hasText: 'tmp/' }).first().waitFor();
    assert.equal(await rows.filter({ hasText: /^↑\.\.$/ }).count(), 0);

    // And down again, folder by folder, back to the working folder.
    for (let i = expected.length - 2; i >= 0; i--) {
      await rows.filter({ hasText: new RegExp(`^▸${basename(expected[i]).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/$`) }).click();
      await page.waitForFunction((f) => document.querySelector('[aria-label=Folder]')?.value === f, expected[i]);
    }
    // A typed folder is listed, and a file chosen there is opened by its full path.
    await folder.fill(other);
    await folder.press('Enter');
    await rows.filter({ hasText: 'plant.brnnox' }).click();
    if (shots) await page.screenshot({ path: join(shots, 'dialog.png') });
    assert.equal(await dialog.getByLabel('Path').inputValue(), join(other, 'plant.brnnox'));
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    rmSync(other, { recursive: true, force: true });
    await page.close();
  });
});

/** Every control of the toolbar lies inside the window, none covers another, nothing scrolls. */
async function checkToolbar(page, width, label) {
  await page.setViewportSize({ width, height: 800 });
  await page.waitForTimeout(100);
  const layout = await page.evaluate(() => {
    const bar = document.querySelector('.toolbar');
    const items = [...bar.querySelectorAll('button, .runtime-indicator, .debug-info, .toolbar-title')].map((e) => {
      const r = e.getBoundingClientRect();
      return {
        name: e.getAttribute('aria-label') || e.textContent.trim(),
        left: r.left,
        right: r.right,
        top: r.top,
        bottom: r.bottom,
        clipped: e.scrollWidth > e.clientWidth + 1,
      };
    });
    return { items, scrollWidth: bar.scrollWidth, clientWidth: bar.clientWidth, height: bar.getBoundingClientRect().height };
  });
  const where = `${label} at ${width}px`;
  assert.ok(layout.scrollWidth <= layout.clientWidth, `${where}: the toolbar overflows (${layout.scrollWidth} > ${layout.clientWidth})`);
  const items = layout.items.sort((a, b) => a.left - b.left);
  for (const it of items) {
    assert.ok(it.left >= 0 && it.right <= width, `${where}: ${it.name} is outside (${it.left}..${it.right})`);
    assert.ok(it.top >= 0 && it.bottom <= layout.height, `${where}: ${it.name} is cut vertically`);
    if (it.name !== 'Brannox PLC') assert.ok(!it.clipped, `${where}: ${it.name} is cut off`);
  }
  for (let i = 1; i < items.length; i++)
    assert.ok(items[i].left >= items[i - 1].right - 0.5, `${where}: ${items[i - 1].name} overlaps ${items[i].name}`);
  const names = items.map((i) => i.name);
  for (const must of ['Open Folder', 'New File', 'Examples', 'Save File', 'Save Project', 'Open Project', 'Undo', 'Redo', 'Build', 'Test Gen', 'Single Scan', 'Continue', 'Step Into', 'Check Updates'])
    assert.ok(names.includes(must), `${where}: no ${must} in ${names.join(', ')}`);
  return names;
}

describe('toolbar, gutter and updates', { skip }, () => {
  test('every control and the run state fit at 1200 and 1400 px in every state', async () => {
    const page = await openIde(1200, 800);
    // The worst case: an update on offer.
    await page.getByRole('button', { name: 'Check Updates' }).click();
    await page.getByRole('button', { name: 'Update to 2.1.0' }).waitFor();
    assert.ok(updates.requests().includes('/update/linux/x86_64/2.0.2'), updates.requests().join(','));

    for (const w of [1200, 1400]) {
      const names = await checkToolbar(page, w, 'stopped');
      assert.ok(names.includes('Run') && names.includes('STOPPED') && names.includes('Update to 2.1.0'), names.join(', '));
    }
    if (shots) await page.screenshot({ path: join(shots, 'toolbar-stopped-1200.png'), clip: { x: 0, y: 0, width: 1200, height: 44 } });

    await page.keyboard.press('Control+b');
    const run = page.getByRole('button', { name: 'Run', exact: true });
    await page.waitForFunction(() => !document.querySelector('.run-toggle')?.disabled);
    await run.click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'RUNNING');
    for (const w of [1200, 1400]) assert.ok((await checkToolbar(page, w, 'running')).includes('Stop'));

    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
    await page.getByRole('button', { name: 'Single Scan' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'PAUSED');
    // A breakpoint on line 11, then Continue stops there.
    await page.locator('.breakpoint-gutter .cm-gutterElement').nth(11).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Paused at line 11').waitFor();
    for (const w of [1200, 1400]) {
      const names = await checkToolbar(page, w, 'paused');
      assert.ok(names.includes('Paused at line 11') && names.includes('PAUSED'), names.join(', '));
    }
    if (shots) await page.screenshot({ path: join(shots, 'toolbar-paused-1200.png'), clip: { x: 0, y: 0, width: 1200, height: 400 } });

    // The gutter at the breakpoint: the dot and the arrow side by side, the line highlighted.
    const cell = await page.evaluate(() => {
      const arrow = document.querySelector('.breakpoint-gutter .execution-line-marker');
      const dot = arrow?.parentElement.querySelector('.breakpoint-marker');
      const box = (e) => e && e.getBoundingClientRect();
      const d = box(dot);
      const a = box(arrow);
      const gutter = box(document.querySelector('.cm-gutter.breakpoint-gutter'));
      const line = document.querySelectorAll('.cm-content .cm-line')[10];
      return {
        sameCell: !!dot,
        dot: d && { left: d.left, right: d.right },
        arrow: a && { left: a.left, right: a.right },
        gutterRight: gutter.right,
        highlighted: line.classList.contains('cm-execution-line'),
      };
    });
    assert.ok(cell.sameCell, JSON.stringify(cell));
    assert.ok(cell.arrow.left >= cell.dot.right, `the arrow covers the dot: ${JSON.stringify(cell)}`);
    assert.ok(cell.arrow.right <= cell.gutterRight, `the arrow leaves the gutter: ${JSON.stringify(cell)}`);
    assert.ok(cell.highlighted, 'the execution line is not highlighted');

    // A run that ends leaves no execution marker.
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
    await page.locator('.execution-line-marker').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.cm-execution-line').count(), 0);
    assert.equal(await page.getByText(/Paused at line/).count(), 0);
    await page.close();
  });

  test('tooltips name the shortcuts that work here, and Save File saves the file', async () => {
    const page = await openIde();
    const title = (name) => page.getByRole('button', { name, exact: true }).getAttribute('title');
    assert.equal(await title('Save File'), 'Save File (Ctrl+S)');
    assert.equal(await title('Save Project'), 'Save Project (Ctrl+Shift+S)');
    assert.equal(await title('Undo'), 'Undo (Ctrl+Z)');
    assert.equal(await title('Redo'), 'Redo (Ctrl+Shift+Z)');
    const dir = realpathSync(tempDir('brannox-savefile-'));
    await page.getByRole('button', { name: 'Save File' }).click();
    await fileDialog(page).getByLabel('Path').fill(join(dir, 'Main.st'));
    await fileDialog(page).getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab.active') && !document.querySelector('.editor-tab.active .dot'));
    await showLog(page);
    await page.getByTestId('runtime-log').getByText('Saved Main.st').waitFor();
    assert.match(readFileSync(join(dir, 'Main.st'), 'utf8'), /^PROGRAM Main/);
    rmSync(dir, { recursive: true, force: true });
    await page.close();
  });

  test('an update signed with another key is refused in the log and the program stays', async () => {
    const binary = backendBinary();
    const digest = () => createHash('sha256').update(readFileSync(binary)).digest('hex');
    const before = digest();
    const page = await openIde();
    await page.getByRole('button', { name: 'Check Updates' }).click();
    await page.getByRole('button', { name: 'Update to 2.1.0' }).click();
    await showLog(page);
    await page.getByTestId('runtime-log').getByText(/update refused: signed with another key/).waitFor();
    await page.getByRole('button', { name: 'Update to 2.1.0' }).waitFor();
    assert.ok(updates.requests().includes('/release'));
    assert.equal(digest(), before);
    assert.deepEqual(readdirSync(dirname(binary)).filter((n) => n.includes('.update-')), []);
    await page.close();
  });
});
