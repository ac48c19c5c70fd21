// The three diagram editors in a real browser against the back end: drawing, building, running, and
// what they never write.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './support/harness.mjs';
import {
  activeModified,
  answerFileDialog,
  build,
  buildRunSimulate,
  dropOnPane,
  emit,
  logText,
  newFile,
  nodePosition,
  openPage,
  startSession,
  stop,
  wire,
} from './support/ide.mjs';

let session;
const shots = process.env.BRANNOX_E2E_SHOTS;

before(async () => {
  session = await startSession();
});
after(async () => {
  await session?.stop();
});

async function openFolder(page, dir) {
  await page.getByRole('button', { name: 'Open Folder' }).click();
  await answerFileDialog(page, dir, 'Select Folder');
  await page.getByRole('list', { name: 'Project files' }).locator('.file-item').first().waitFor();
}

async function openListed(page, name) {
  await page.getByRole('list', { name: 'Project files' }).getByText(name, { exact: true }).click();
  await page.getByRole('tab', { name: new RegExp(name.replace(/\./g, '\\.')) }).waitFor();
}

const simSwitch = (page, name) => page.locator(`[data-column="Inputs (Toggle)"] [data-name="${name}"] [role=switch]`);
const simLampOn = (page, name) => page.locator(`[data-column="Outputs (Monitor)"] [data-name="${name}"] .sim-lamp.on`);

async function closeActiveTab(page) {
  await page.locator('.editor-tab.active .close-btn').click();
}

describe('function block diagram', () => {
  test('drawn with drops, keys and wires, it builds, runs and reopens unchanged', async () => {
    const dir = tempDir('brannox-e2e-fbd-');
    const page = await openPage(session);
    await newFile(page, 'FBD DIAGRAM');
    await page.locator('.react-flow__pane').waitFor();
    await page.waitForTimeout(400);
    assert.equal(await activeModified(page), 0, 'opening writes nothing');

    await dropOnPane(page, 'INPUT_PIN', 60, 60); // node-1, X0
    await dropOnPane(page, 'INPUT_PIN', 60, 300); // node-2, X1
    await page.locator('.react-flow__pane').click({ position: { x: 400, y: 500 } });
    await page.keyboard.press('F5'); // node-3, X101, then deleted
    await page.locator('.react-flow__node[data-id="node-3"]').waitFor();
    assert.equal(await page.locator('.react-flow__node[data-id="node-3"] input[aria-label=Variable]').inputValue(), 'X101');
    await page.locator('.react-flow__node[data-id="node-3"] .fbd-tag').click();
    await page.keyboard.press('Delete');
    await page.locator('.react-flow__node[data-id="node-3"]').waitFor({ state: 'detached' });
    await page.locator('.react-flow__pane').click({ position: { x: 400, y: 500 } });
    await page.keyboard.press('F6'); // node-3 again: AND
    await dropOnPane(page, 'OUTPUT_PIN', 480, 60); // node-4, Y0
    // The AND lands near the window's centre; move it clear of the pins first.
    const and = page.locator('.react-flow__node[data-id="node-3"]');
    await and.locator('.fbd-header').dragTo(page.locator('.react-flow__pane'), { targetPosition: { x: 300, y: 200 } });
    assert.equal(await page.locator('.react-flow__node[data-id="node-1"] input[aria-label=Variable]').inputValue(), 'X0');
    assert.equal(await page.locator('.react-flow__node[data-id="node-2"] input[aria-label=Variable]').inputValue(), 'X1');
    assert.equal(await page.locator('.react-flow__node[data-id="node-4"] input[aria-label=Variable]').inputValue(), 'Y0');

    await wire(page, 'node-1', 'OUT', 'node-3', 'IN1');
    await wire(page, 'node-2', 'OUT', 'node-3', 'IN2');
    await wire(page, 'node-3', 'OUT', 'node-4', 'IN');
    await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 3);
    if (shots) await page.screenshot({ path: join(shots, 'fbd.png') });

    await buildRunSimulate(page);
    await simSwitch(page, 'X0').click();
    await page.waitForTimeout(300);
    assert.equal(await simLampOn(page, 'Y0').count(), 0);
    await simSwitch(page, 'X1').click();
    await simLampOn(page, 'Y0').waitFor();
    await page.waitForFunction(() => document.querySelector('tr[data-name=Y0] .watch-toggle')?.textContent === 'TRUE');
    if (shots) await page.screenshot({ path: join(shots, 'fbd-running.png') });
    await stop(page);

    const path = join(dir, 'Gate.fbd');
    await page.keyboard.press('Control+s');
    await answerFileDialog(page, path, 'Save');
    await page.waitForFunction(() => !document.querySelector('.editor-tab.active .dot'));
    const saved = readFileSync(path, 'utf8');
    const doc = JSON.parse(saved);
    assert.equal(doc.nodes.length, 4);
    assert.equal(doc.edges.length, 3);
    for (const n of doc.nodes) assert.deepEqual(Object.keys(n).sort(), ['data', 'id', 'position', 'type']);
    assert.deepEqual(doc.edges.map((e) => e.data), [
      { sourcePin: 'OUT', targetPin: 'IN1' },
      { sourcePin: 'OUT', targetPin: 'IN2' },
      { sourcePin: 'OUT', targetPin: 'IN' },
    ]);

    // Reopened, selected and looked at, it stays unmodified and equal on disk.
    await closeActiveTab(page);
    await openFolder(page, dir);
    await openListed(page, 'Gate.fbd');
    await page.locator('.react-flow__node[data-id="node-3"]').waitFor();
    await page.locator('.react-flow__node[data-id="node-3"] .fbd-header').click();
    await page.waitForTimeout(500);
    assert.equal(await activeModified(page), 0);
    assert.equal(await page.locator('.react-flow__edge').count(), 3);
    await page.getByRole('button', { name: 'Build', exact: true }).click();
    await page.waitForTimeout(300);
    assert.equal(readFileSync(path, 'utf8'), saved);
    await page.close();
  });
});

describe('ladder diagram', () => {
  test('keys build rungs; X0 drives Y0 and a TON takes its PT', async () => {
    const page = await openPage(session);
    await newFile(page, 'LADDER DIAGRAM');
    const grid = page.getByTestId('ld-grid');
    await grid.getByText('Empty program — press F5 to add a contact or Ctrl+Enter to add a rung').waitFor();
    await page.waitForTimeout(300);
    assert.equal(await activeModified(page), 0);
    await grid.click();
    await page.keyboard.press('F5');
    assert.equal(await page.getByTestId('ld-position').innerText(), 'R1:P1:C1');
    await page.keyboard.press('Enter');
    await page.keyboard.type('X0');
    await page.keyboard.press('Enter');
    await page.keyboard.press('F8');
    assert.equal(await page.getByTestId('ld-position').innerText(), 'R1:P1:C5');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Y0');
    await page.keyboard.press('Enter');
    // A second rung: X1 starts a timer with a preset of its own.
    await page.keyboard.press('Control+Enter');
    assert.equal(await page.getByTestId('ld-position').innerText(), 'R2:P1:C1');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.keyboard.type('X1');
    await page.keyboard.press('Enter');
    await page.keyboard.press('F11');
    await page.keyboard.press('Enter');
    await page.keyboard.type('delay');
    await page.keyboard.press('Enter');
    await page.locator('[data-cell="1:0:4"] input[aria-label="PT value"]').fill('T#200MS');
    // A third rung reads the timer's output.
    await grid.click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Control+Enter');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.keyboard.type('delay.Q');
    await page.keyboard.press('Enter');
    await page.keyboard.press('F8');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Y1');
    await page.keyboard.press('Enter');
    assert.match(await page.locator('.ld-bar').innerText(), /3 rungs/);
    // Escape removes the cursor; Ctrl+Shift+Enter without one does nothing.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Shift+Enter');
    assert.equal(await page.getByTestId('ld-position').count(), 0);
    await page.waitForFunction(() => !!document.querySelector('.editor-tab.active .dot'));
    if (shots) await page.screenshot({ path: join(shots, 'ld.png') });

    await buildRunSimulate(page);
    await simSwitch(page, 'X0').click();
    await simLampOn(page, 'Y0').waitFor();
    await simSwitch(page, 'X1').click();
    await simLampOn(page, 'Y1').waitFor({ timeout: 10000 });
    await simSwitch(page, 'X0').click();
    await page.waitForFunction(() => !document.querySelector('[data-column="Outputs (Monitor)"] [data-name=Y0] .sim-lamp.on'));
    await stop(page);
    await page.close();
  });

  test('an older node-and-wire file opens as rungs and stays unchanged until edited', async () => {
    const dir = tempDir('brannox-e2e-ld-');
    const old = JSON.stringify({
      programName: 'Old',
      nodes: [
        { id: 'l', data: { elementType: 'left_rail' } },
        { id: 'r', data: { elementType: 'right_rail' } },
        { id: 'a', data: { elementType: 'contact_no', variableName: 'X0' } },
        { id: 'b', data: { elementType: 'coil', variableName: 'Y0' } },
      ],
      edges: [
        { source: 'l', target: 'a' },
        { source: 'a', target: 'b' },
        { source: 'b', target: 'r' },
      ],
    });
    writeFileSync(join(dir, 'Old.ld'), old);
    const page = await openPage(session);
    await openFolder(page, dir);
    await openListed(page, 'Old.ld');
    await page.locator('.ld-label', { hasText: 'X0' }).waitFor();
    await page.locator('.ld-label', { hasText: 'Y0' }).waitFor();
    await page.waitForTimeout(500);
    assert.equal(await activeModified(page), 0);
    assert.equal(readFileSync(join(dir, 'Old.ld'), 'utf8'), old);
    await page.locator('[data-cell="0:0:1"]').click();
    await page.keyboard.press('F6');
    await page.waitForFunction(() => !!document.querySelector('.editor-tab.active .dot'));
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => !document.querySelector('.editor-tab.active .dot'));
    const doc = JSON.parse(readFileSync(join(dir, 'Old.ld'), 'utf8'));
    assert.equal(doc.version, '2.0');
    assert.deepEqual(doc.rungs[0].paths[0].elements.map((e) => e.type), ['contact_no', 'contact_nc', 'coil']);
    await page.close();
  });
});

describe('sequential function chart', () => {
  test('keys name steps and two initial steps are reported', async () => {
    const page = await openPage(session);
    await newFile(page, 'SFC DIAGRAM');
    await page.locator('.react-flow__pane').click({ position: { x: 300, y: 300 } });
    for (const key of ['F5', 'F5', 'F6', 'F6', 'F7']) await page.keyboard.press(key);
    const names = await page.locator('input[aria-label="Step name"]').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(names, ['Step_1', 'Step_2', 'Step_3', 'Step_4']);
    // Keys do not scatter: every element stands on one grid point.
    const spots = new Set();
    for (let i = 1; i <= 5; i++) spots.add(JSON.stringify(await nodePosition(page, `node-${i}`)));
    assert.equal(spots.size, 1);
    await page.keyboard.press('F1');
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).getByText('AND Diverge (*)').waitFor();
    await page.keyboard.press('F1');
    await build(page);
    await page.getByRole('tab', { name: /Diagnostics/ }).click();
    await page.getByText('Found 2 initial steps — exactly one required').waitFor();
    await page.close();
  });

  test('a drawn chart with a declared input steps when the input is toggled', async () => {
    const page = await openPage(session);
    await newFile(page, 'SFC DIAGRAM');
    await page.locator('.react-flow__pane').waitFor();
    await dropOnPane(page, 'initial_step', 170, 40); // node-1 at (120, 0)
    await dropOnPane(page, 'transition', 170, 120); // node-2 at (120, 100)
    await dropOnPane(page, 'step', 170, 220); // node-3 at (120, 200)
    await dropOnPane(page, 'transition', 170, 260); // node-4 at (120, 300)
    await dropOnPane(page, 'jump', 170, 380); // node-5 at (120, 400)
    assert.deepEqual(await nodePosition(page, 'node-4'), { x: 120, y: 300 });
    assert.deepEqual(await nodePosition(page, 'node-1'), { x: 120, y: 0 });
    const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
    await node('node-2').getByLabel('Condition').fill('X0');
    await node('node-4').getByLabel('Condition').fill('NOT X0');
    await node('node-5').getByLabel('Jump target').fill('Step_1');
    await node('node-3').getByRole('button', { name: '+ action' }).click();
    await node('node-3').getByLabel('Action variable').fill('Y0');
    await wire(page, 'node-1', 'B', 'node-2', 'T');
    await wire(page, 'node-2', 'B', 'node-3', 'T');
    await wire(page, 'node-3', 'B', 'node-4', 'T');
    await wire(page, 'node-4', 'B', 'node-5', 'T');
    await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 4);
    const vars = page.getByTestId('sfc-declarations');
    await vars.getByRole('button', { name: '+ variable' }).click();
    await vars.getByLabel('Variable name').fill('X0');
    if (shots) await page.screenshot({ path: join(shots, 'sfc.png') });
    await buildRunSimulate(page);
    await page.waitForTimeout(300);
    assert.equal(await simLampOn(page, 'Y0').count(), 0);
    await simSwitch(page, 'X0').click();
    await simLampOn(page, 'Y0').waitFor();
    await simSwitch(page, 'X0').click();
    await page.waitForFunction(() => !document.querySelector('[data-column="Outputs (Monitor)"] [data-name=Y0] .sim-lamp.on'));
    await stop(page);
    await page.close();
  });
});

describe('unreadable and hostile diagrams', () => {
  test('wrong shapes open read-only and are never written; odd types and ids still draw', async () => {
    const dir = tempDir('brannox-e2e-bad-');
    const node = (id, type, data) => ({ id, type, position: { x: 0, y: 0 }, data });
    const files = {
      'Broken.fbd': '{ not json',
      'Shape.fbd': JSON.stringify({ programName: 'Shape', nodes: {}, edges: [] }),
      'Nopos.sfc': JSON.stringify({ programName: 'Nopos', nodes: [{ id: 'a', data: {} }], edges: [] }),
      'Twice.sfc': JSON.stringify({ programName: 'Twice', nodes: [node('a', 'step', {}), node('a', 'step', {})], edges: [] }),
      'Odd.fbd': JSON.stringify({
        version: '1.0',
        programName: 'Odd',
        declarations: [],
        nodes: [
          node('node-12345678901234567890', 'constructor', { blockType: 'AND', label: '<img src=x onerror="window.__injected=1">', pinValues: {} }),
          { ...node('b', '__proto__', { blockType: 'toString', label: 'x', pinValues: {} }), position: { x: 300, y: 0 } },
        ],
        edges: [],
        viewport: { x: 0, y: 0, zoom: 1 },
      }),
      'Names.sfc': JSON.stringify({
        version: '1.0',
        programName: 'Names',
        nodes: [
          node('s', 'initial_step', { elementType: 'initial_step', stepName: '<b onmouseover=alert(1)>', actions: [], pinValues: {} }),
          { ...node('t', 'transition', { elementType: 'transition', condition: '<script>window.__injected=2</script>', pinValues: {} }), position: { x: 0, y: 200 } },
        ],
        edges: [],
        viewport: { x: 0, y: 0, zoom: 1 },
      }),
      'Bad.ld': JSON.stringify({ programName: 'Bad', rungs: [{ paths: [{ elements: [{ type: 5 }] }] }] }),
    };
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    const page = await openPage(session);
    await openFolder(page, dir);
    for (const name of ['Broken.fbd', 'Shape.fbd', 'Nopos.sfc', 'Twice.sfc', 'Bad.ld']) {
      await openListed(page, name);
      const shown = page.getByTestId('diagram-readonly');
      await shown.waitFor();
      assert.match(await shown.innerText(), /cannot be opened for editing/);
      await page.keyboard.press('F5');
      await page.waitForTimeout(250);
      assert.equal(await activeModified(page), 0, name);
      await page.keyboard.press('Control+s');
    }
    await page.waitForTimeout(300);
    for (const [name, text] of Object.entries(files)) assert.equal(readFileSync(join(dir, name), 'utf8'), text, name);

    await openListed(page, 'Odd.fbd');
    await page.locator('.react-flow__node').nth(1).waitFor();
    await page.getByText('Unknown: toString').waitFor();
    await page.getByText('<img src=x onerror="window.__injected=1">').waitFor();
    await page.locator('.react-flow__pane').click({ position: { x: 300, y: 400 } });
    await page.keyboard.press('F6');
    await page.locator('.react-flow__node[data-id="node-12345678901234567891"]').waitFor();
    // A drop whose data names no block does nothing.
    await page.locator('.react-flow__pane').evaluate((pane) => {
      const dt = new DataTransfer();
      dt.setData('application/fbd-block', 'constructor');
      pane.dispatchEvent(new DragEvent('drop', { bubbles: true, dataTransfer: dt, clientX: 500, clientY: 300 }));
    });
    await page.waitForTimeout(200);
    assert.equal(await page.locator('.react-flow__node').count(), 3);

    await openListed(page, 'Names.sfc');
    assert.equal(await page.locator('input[aria-label="Step name"]').inputValue(), '<b onmouseover=alert(1)>');
    assert.equal(await page.locator('input[aria-label="Condition"]').inputValue(), '<script>window.__injected=2</script>');
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // Ladder drops that are not JSON or name no element are ignored.
    await newFile(page, 'LADDER DIAGRAM');
    for (const data of ['not json', '{"elementType":"fb_block","blockType":"NOPE"}', '{"elementType":"__proto__"}']) {
      await page.getByTestId('ld-grid').evaluate((grid, d) => {
        const dt = new DataTransfer();
        dt.setData('application/ld-element', d);
        grid.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      }, data);
    }
    await page.waitForTimeout(300);
    assert.equal(await activeModified(page), 0);

    // Malformed event payloads are ignored.
    await emit(page, 'watch-update', 'garbage');
    await emit(page, 'runtime-state', 5);
    await emit(page, 'watch-update', [{ name: '<i>x</i>', value: null, display_value: '<img src=x onerror=window.__injected=3>', type_name: 'INT', quality: 'good' }]);
    await page.locator('tr[data-name="<i>x</i>"]').waitFor();
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
