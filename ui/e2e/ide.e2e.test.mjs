// The engineering loop in a real browser against the back end's loopback mode.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, startBrowser, tempDir } from './support/harness.mjs';

let backend;
let browser;
const shots = process.env.BRANNOX_E2E_SHOTS;

before(async () => {
  backend = await startBackend();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
});

async function openIde() {
  const page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(backend.url);
  await page.locator('.cm-content').waitFor();
  return page;
}

const logText = (page) => page.getByTestId('runtime-log').innerText();

async function showLog(page) {
  await page.getByRole('tab', { name: 'Runtime Log' }).click();
}

async function build(page) {
  await page.getByRole('button', { name: 'Build', exact: true }).click();
  await page.getByRole('button', { name: 'Build', exact: true }).waitFor();
}

async function setEditorText(page, text) {
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
}

/** Goes through the page's own file dialog: types a path and confirms. */
async function answerFileDialog(page, path, confirm) {
  const dialog = page.getByTestId('file-dialog');
  await dialog.waitFor();
  await dialog.getByLabel('Path').fill(path);
  await dialog.getByRole('button', { name: confirm }).click();
  await dialog.waitFor({ state: 'detached' });
}

// The gutter's first element is its invisible spacer.
const MARKERS = '.breakpoint-gutter .cm-gutterElement ~ .cm-gutterElement .breakpoint-marker';

const lineOf = (page, n) => page.locator('.cm-content .cm-line').nth(n - 1);

async function cursorLine(page) {
  return page.evaluate(() => {
    const active = document.querySelector('.cm-activeLineGutter');
    return active ? Number(active.textContent) : null;
  });
}

describe('page shell', () => {
  test('starts with Main.st in the dark theme and switches to light', async () => {
    const page = await openIde();
    assert.equal(await page.title(), 'Brannox PLC');
    await page.getByRole('tab', { name: /Main\.st/ }).waitFor();
    assert.match(await page.locator('.cm-content').innerText(), /PROGRAM Main[\s\S]*counter : INT := 0;/);
    const cssVar = (name) =>
      page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await cssVar('--bg'), '#09090b');
    assert.equal(await cssVar('--card'), '#111113');
    if (shots) await page.screenshot({ path: join(shots, 'dark.png') });
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    assert.equal(await cssVar('--bg'), '#fff');
    // The light card differs by what the system prefers (headless Chromium may prefer light).
    const prefersLight = await page.evaluate(() => matchMedia('(prefers-color-scheme: light)').matches);
    const card = prefersLight ? '#f9fafb' : '#f5f5f5';
    assert.equal(await cssVar('--card'), card);
    assert.equal(await cssVar('--surface'), card);
    if (shots) await page.screenshot({ path: join(shots, 'light.png') });
    await page.close();
  });
});

describe('build, lint and diagnostics', () => {
  test('the default program builds and Run becomes available', async () => {
    const page = await openIde();
    const run = page.getByRole('button', { name: 'Run', exact: true });
    assert.equal(await run.isDisabled(), true);
    await build(page);
    assert.equal(await page.locator('.bottom-content').innerText(), 'No diagnostics');
    await showLog(page);
    assert.match(await logText(page), /Compiled successfully \(1 POU, 2 vars\)/);
    assert.equal(await run.isDisabled(), false);
    await page.close();
  });

  test('an error is linted at its line, counted by Build, and its row moves the cursor', async () => {
    const page = await openIde();
    // Line 8 of the default program loses its expression.
    await lineOf(page, 8).click();
    await page.keyboard.press('End');
    await page.keyboard.press('Shift+Home');
    await page.keyboard.insertText('        counter := ;');
    const lintedAtLine8 = page.locator('.cm-content .cm-line').nth(7).locator('.cm-lintRange-error');
    await lintedAtLine8.first().waitFor({ timeout: 2500 });
    await build(page);
    const tab = page.getByRole('tab', { name: /Diagnostics/ });
    assert.match(await tab.innerText(), /Diagnostics\s*\(\d+\)/);
    // Put the cursor elsewhere, then follow the diagnostic.
    await lineOf(page, 2).click();
    assert.equal(await cursorLine(page), 2);
    const row = page.locator('.diagnostic-item').first();
    assert.match(await row.locator('.location').innerText(), /^8:/);
    await row.click();
    assert.equal(await cursorLine(page), 8);
    await page.close();
  });

  test('a diagram builds through its converter together with the Structured Text', async () => {
    const page = await openIde();
    await page.getByRole('button', { name: 'Examples' }).click();
    const dialog = page.getByRole('dialog', { name: 'Example Programs' });
    // The first entry after the "FBD DIAGRAMS" heading.
    await dialog.locator('.example-heading', { hasText: 'FBD DIAGRAMS' }).locator('xpath=following-sibling::button[1]').click();
    await page.getByRole('tab', { name: /\.fbd/ }).waitFor();
    await build(page);
    await showLog(page);
    assert.match(await logText(page), /Compiled successfully \(2 POU, \d+ vars\)/);
    await page.close();
  });
});

describe('running and debugging', () => {
  test('run, stop, single scan, breakpoint and step', async () => {
    const page = await openIde();
    await build(page);
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    const state = page.getByTestId('runtime-indicator');
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'RUNNING');
    const cycles = async () => Number(await page.getByTestId('cycle-count').innerText());
    await page.locator('[data-testid=watch-table] tr[data-name=counter]').waitFor();
    const first = await cycles();
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid=cycle-count]')?.textContent) > n + 2, first);
    const counter = await page.locator('tr[data-name=counter] .watch-value').innerText();
    assert.match(counter, /^-?\d+(\.\d+)?$/);
    if (shots) await page.screenshot({ path: join(shots, 'running.png') });

    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
    await page.waitForTimeout(300);
    const before = await cycles();
    await page.getByRole('button', { name: 'Single Scan' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'PAUSED');
    assert.equal(await cycles(), before + 1);
    assert.equal(await state.innerText(), 'PAUSED');

    // A breakpoint in the gutter at line 11 (the second IF), then Continue stops there.
    await page.locator('.breakpoint-gutter .cm-gutterElement').nth(11).click();
    await page.locator(MARKERS).first().waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Paused at line 11').waitFor();
    await page.locator('.execution-line-marker').waitFor();
    if (shots) await page.screenshot({ path: join(shots, 'breakpoint.png') });
    let line = 11;
    for (let i = 0; i < 20 && line === 11; i++) {
      await page.getByRole('button', { name: 'Step Into' }).click();
      await page.waitForTimeout(100);
      const text = await page.locator('.debug-info').innerText();
      line = Number(/line (\d+)/.exec(text)[1]);
    }
    assert.notEqual(line, 11);
    await page.close();
  });
});

describe('the breakpoint journey', () => {
  const indicator = (page) => page.getByTestId('runtime-indicator').innerText();
  const cycles = async (page) => Number(await page.getByTestId('cycle-count').innerText());
  const pausedAt = (page, line) => page.locator('.debug-info', { hasText: `Paused at line ${line}` }).waitFor();
  const gutter = (page, line) => page.locator('.breakpoint-gutter .cm-gutterElement').nth(line);

  // The page's stand-in back end does not pause its runs.
  const fake = process.env.BRANNOX_E2E_FAKE === '1' && 'needs the real back end';
  test('Run stops at a breakpoint on line 8; Step Into, Continue, clear and Stop', { skip: fake }, async () => {
    const page = await openIde();
    await build(page);
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'RUNNING');
    await page.waitForFunction(() => Number(document.querySelector('[data-testid=cycle-count]')?.textContent) > 2);

    // A breakpoint inside the first IF: the run pauses there and stays.
    await gutter(page, 8).click();
    await page.locator(MARKERS).first().waitFor();
    await pausedAt(page, 8);
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'PAUSED');
    await page.locator('.execution-line-marker').waitFor();
    const atPause = await cycles(page);
    const counter = await page.locator('tr[data-name=counter] .watch-value').innerText();
    await page.waitForTimeout(400);
    assert.equal(await cycles(page), atPause);
    assert.equal(await page.locator('tr[data-name=counter] .watch-value').innerText(), counter);
    if (shots) await page.screenshot({ path: join(shots, 'paused-at-8.png') });

    // Step Into: line 11, then into the next scan at line 7, then 8 again.
    for (const line of [11, 7, 8]) {
      await page.getByRole('button', { name: 'Step Into' }).click();
      await pausedAt(page, line);
    }
    assert.equal(await indicator(page), 'PAUSED');

    // Continue: the scan ends, the next one stops at line 8 again.
    await page.getByRole('button', { name: 'Continue' }).click();
    await pausedAt(page, 8);
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid=cycle-count]')?.textContent) === n + 2, atPause);
    assert.equal(await indicator(page), 'PAUSED');

    // Cleared, a Continue lets the run go on.
    await gutter(page, 8).click();
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, MARKERS);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'RUNNING');
    const running = await cycles(page);
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid=cycle-count]')?.textContent) > n + 2, running);
    assert.equal(await page.locator('.debug-info').count(), 0);

    // A line without code (10) takes no breakpoint: the page shows none there.
    await gutter(page, 10).click();
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, MARKERS);
    assert.equal(await indicator(page), 'RUNNING');

    // Stop from paused. Line 8 first: a breakpoint on 12 set first could be hit before 8 is
    // set, whenever the counter passes 100 between the two clicks.
    await gutter(page, 8).click();
    await pausedAt(page, 8);
    await gutter(page, 12).click();
    assert.equal(await page.locator(MARKERS).count(), 2);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
    const stopped = await cycles(page);
    await page.waitForTimeout(300);
    assert.equal(await cycles(page), stopped);
    await page.close();
  });
});

describe('editor', () => {
  test('completion offers keywords, types, functions and snippets', async () => {
    const page = await openIde();
    await lineOf(page, 14).click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('if');
    const options = page.locator('.cm-tooltip-autocomplete li');
    await options.first().waitFor();
    const labels = await page.locator('.cm-tooltip-autocomplete .cm-completionLabel').allInnerTexts();
    assert.ok(labels.includes('IF') && labels.includes('if') && labels.includes('if_else'), labels.join(','));
    await page.keyboard.press('Escape');
    for (const [typed, wanted] of [['TO', 'TOF'], ['DIN', 'DINT'], ['CONC', 'CONCAT'], ['fo', 'for']]) {
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Delete');
      await page.keyboard.type(typed);
      await options.first().waitFor();
      const got = await page.locator('.cm-tooltip-autocomplete .cm-completionLabel').allInnerTexts();
      assert.ok(got.includes(wanted), `${typed}: ${got.join(',')}`);
      await page.keyboard.press('Escape');
    }
    // Accepting the for snippet inserts its text with the markers.
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await page.keyboard.type('for');
    await page.locator('.cm-tooltip-autocomplete li', { hasText: 'FOR loop' }).click();
    assert.match(await page.locator('.cm-content').innerText(), /FOR \$\{i\} := \$\{1\} TO \$\{10\} BY \$\{1\} DO/);
    await page.close();
  });

  test('Ctrl-click on a variable goes to its declaration', async () => {
    const page = await openIde();
    const word = lineOf(page, 8).getByText('counter', { exact: false }).first();
    await lineOf(page, 12).click();
    const box = await lineOf(page, 8).boundingBox();
    // "        counter" — click on the first letters of counter.
    const charWidth = await page.evaluate(() => {
      const line = document.querySelectorAll('.cm-content .cm-line')[7];
      const range = document.createRange();
      range.setStart(line.firstChild.firstChild ?? line.firstChild, 0);
      range.setEnd(line.firstChild.firstChild ?? line.firstChild, 1);
      return range.getBoundingClientRect().width;
    });
    void word;
    await page.mouse.move(box.x + charWidth * 10, box.y + box.height / 2);
    await page.keyboard.down('Control');
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.up('Control');
    assert.equal(await cursorLine(page), 3);
    await page.close();
  });

  test('Ctrl+Z in a field or the editor is left to it', async () => {
    const page = await openIde();
    await build(page);
    // An undoable store change (a breakpoint on a line with code: the machine that earlier
    // tests left behind keeps none elsewhere) and then a text edit: Ctrl+Z undoes only the text.
    await page.locator('.breakpoint-gutter .cm-gutterElement').nth(8).click();
    await page.locator(MARKERS).first().waitFor();
    await lineOf(page, 1).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' X');
    await page.keyboard.press('Control+z');
    assert.equal(await lineOf(page, 1).innerText(), 'PROGRAM Main');
    assert.equal(await page.locator(MARKERS).count(), 1);
    await page.close();
  });
});

describe('files and projects', () => {
  test('new files from each skeleton and kind', async () => {
    const page = await openIde();
    const kinds = [
      ['PROGRAM', 'NewProgram.st', /PROGRAM NewProgram/],
      ['FUNCTION', 'NewFunction.st', /FUNCTION NewFunction : INT/],
      ['FUNCTION_BLOCK', 'NewFB.st', /FUNCTION_BLOCK NewFB/],
      ['FBD DIAGRAM', 'NewFBD.fbd', 'fbd-editor'],
      ['LADDER DIAGRAM', 'NewLD.ld', 'ld-editor'],
      ['SFC DIAGRAM', 'NewSFC.sfc', 'sfc-editor'],
    ];
    for (const [button, tab, content] of kinds) {
      await page.getByRole('button', { name: 'New File' }).click();
      await page.getByRole('dialog', { name: 'New File' }).getByRole('button', { name: new RegExp(`^${button} `) }).click();
      await page.getByRole('tab', { name: new RegExp(tab.replace('.', '\\.')) }).waitFor();
      // Diagrams open in their editors; text files show their skeleton.
      if (typeof content === 'string') await page.getByTestId(content).waitFor();
      else assert.match(await page.locator('.editor-container').innerText(), content);
    }
    await page.close();
  });

  test('folder, open, edit and save; project save and restore; an example loads', async () => {
    const dir = tempDir('brannox-e2e-project-');
    writeFileSync(join(dir, 'Pump.st'), 'PROGRAM Pump\nVAR\n    on : BOOL;\nEND_VAR\n    on := NOT on;\nEND_PROGRAM');
    writeFileSync(join(dir, 'Line.fbd'), JSON.stringify({ version: '1.0', programName: 'Line', declarations: [], nodes: [], edges: [], viewport: { x: 0, y: 0, zoom: 1 } }, null, 2));
    writeFileSync(join(dir, 'notes.json'), '{}');
    writeFileSync(join(dir, '<img src=x onerror="window.__injected=1">.st'), 'PROGRAM X\nEND_PROGRAM');
    mkdirSync(join(dir, 'sub'));
    const page = await openIde();

    await page.getByRole('button', { name: 'Open Folder' }).click();
    await answerFileDialog(page, dir, 'Select Folder');
    const list = page.getByRole('list', { name: 'Project files' });
    await list.getByText('Pump.st').waitFor();
    const names = await list.locator('.file-item').allInnerTexts();
    assert.equal(names.length, 3, names.join('|'));
    assert.ok(names.some((n) => n.includes('Line.fbd')));
    // Names from disk are shown as text.
    assert.ok(names.some((n) => n.includes('<img src=x')));
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    await list.getByText('Pump.st').click();
    await page.getByRole('tab', { name: /Pump\.st/ }).waitFor();
    await lineOf(page, 5).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' // edited');
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => !document.querySelector('.editor-tab.active .dot'));
    assert.match(readFileSync(join(dir, 'Pump.st'), 'utf8'), /on := NOT on; \/\/ edited/);

    // The bare-named Main.st asks for a place instead of writing into the back end's folder.
    await page.getByRole('tab', { name: /Main\.st/ }).click();
    await lineOf(page, 1).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' ');
    await page.keyboard.press('Control+s');
    await answerFileDialog(page, join(dir, 'Main.st'), 'Save');
    await page.waitForFunction(() => !document.querySelector('.editor-tab.active .dot'));
    assert.ok(existsSync(join(dir, 'Main.st')));
    assert.ok(!existsSync(join(backend.workDir, 'Main.st')));

    // Save Project As, then change things, then Open Project restores tabs and settings.
    await page.locator('.breakpoint-gutter .cm-gutterElement').nth(7).click();
    const projectPath = join(dir, 'plant.brnnox');
    await page.getByRole('button', { name: 'Save Project', exact: true }).click();
    await answerFileDialog(page, projectPath, 'Save');
    await showLog(page);
    await page.getByTestId('runtime-log').getByText(`Project saved to ${projectPath}`).waitFor();
    const saved = JSON.parse(readFileSync(projectPath, 'utf8'));
    assert.deepEqual(saved.files.map((f) => f.name), ['Main.st', 'Pump.st']);
    assert.deepEqual(saved.breakpoints, [['Main.st', [7]]]);
    assert.equal(saved.scan_cycle_ms, 10);

    for (let i = 0; i < 2; i++) await page.locator('.editor-tab .close-btn').first().click();
    await page.getByText('Open or create a file to start coding').waitFor();
    await page.getByRole('button', { name: 'Open Project', exact: true }).click();
    await answerFileDialog(page, projectPath, 'Open');
    await page.getByRole('tab', { name: /Pump\.st/ }).waitFor();
    assert.deepEqual(await page.locator('.editor-tab').allInnerTexts().then((t) => t.map((x) => x.replace(/x$/, '').trim())), ['Main.st', 'Pump.st']);
    await page.locator(MARKERS).first().waitFor();
    await showLog(page);
    assert.match(await logText(page), /Loaded project \(2 files, v0\.4\)/);

    await page.getByRole('button', { name: 'Examples' }).click();
    const examples = page.getByRole('dialog', { name: 'Example Programs' });
    const firstExample = examples.locator('.example-item').first();
    const exampleName = await firstExample.locator('strong').innerText();
    await firstExample.click();
    await page.getByRole('tab', { name: new RegExp(`${exampleName.replace(/\s/g, '')}\\.st`) }).waitFor();
    if (shots) await page.screenshot({ path: join(shots, 'project.png') });
    await page.close();
  });
});
