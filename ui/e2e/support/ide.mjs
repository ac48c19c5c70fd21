// Steps of the page that several journeys take.

import { startBackend, startBrowser } from './harness.mjs';

/** One back end (with the hidden test commands) and one browser for a test file. */
export async function startSession() {
  const backend = await startBackend({ env: { BRANNOX_TEST_COMMANDS: '1' } });
  const browser = await startBrowser();
  return {
    backend,
    browser,
    async stop() {
      await browser.close();
      await backend.stop();
    },
  };
}

export async function openPage(session) {
  const page = await session.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => {
    errors.push(e.message);
    console.error('page error:', e.message);
  });
  page.errors = errors;
  await page.goto(session.backend.url);
  await page.locator('.cm-content').waitFor();
  return page;
}

/** Calls a back-end command from the page, as the page's own bridge would. */
export async function command(page, name, args = {}) {
  return page.evaluate(
    async ([n, a]) => {
      const token = new URLSearchParams(location.search).get('token');
      const res = await fetch(`/ipc/${n}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(token ? { 'X-Brannox-Token': token } : {}) },
        body: JSON.stringify(a),
      });
      return res.json();
    },
    [name, args],
  );
}

export async function emit(page, event, payload) {
  return command(page, '__test_emit', { event, payload });
}

export async function build(page) {
  await page.getByRole('button', { name: 'Build', exact: true }).click();
  await page.getByRole('button', { name: 'Build', exact: true }).waitFor();
}

export const logText = (page) => page.getByTestId('runtime-log').innerText();

export async function waitForLog(page, pattern) {
  await page.getByRole('tab', { name: 'Runtime Log' }).click();
  await page.getByTestId('runtime-log').getByText(pattern).first().waitFor();
}

export async function setEditorText(page, text) {
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
}

export async function answerFileDialog(page, path, confirm) {
  const dialog = page.getByTestId('file-dialog');
  await dialog.waitFor();
  await dialog.getByLabel('Path').fill(path);
  await dialog.getByRole('button', { name: confirm }).click();
  await dialog.waitFor({ state: 'detached' });
}

export async function newFile(page, kind) {
  await page.getByRole('button', { name: 'New File' }).click();
  await page.getByRole('dialog', { name: 'New File' }).getByRole('button', { name: new RegExp(`^${kind} `) }).click();
}

export async function run(page) {
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'RUNNING');
}

export async function stop(page) {
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=runtime-indicator]')?.textContent === 'STOPPED');
}

export const activeModified = (page) => page.locator('.editor-tab.active .dot').count();

/** Drags between two points with intermediate moves, as a hand would. */
export async function dragMouse(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 5 });
  await page.mouse.move(to.x, to.y, { steps: 5 });
  await page.mouse.up();
}

export async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

/** Wires one handle of a canvas node to a handle of another. */
export async function wire(page, fromNode, fromHandle, toNode, toHandle) {
  const handle = (node, id) => page.locator(`.react-flow__node[data-id="${node}"] .react-flow__handle[data-handleid="${id}"]`);
  await dragMouse(page, await centre(handle(fromNode, fromHandle)), await centre(handle(toNode, toHandle)));
}

/** Drops a palette entry on the canvas at a point relative to its pane. */
export async function dropOnPane(page, entry, x, y) {
  await page.locator(`.palette-entry[data-entry="${entry}"]`).dragTo(page.locator('.react-flow__pane'), { targetPosition: { x, y } });
}

export async function nodePosition(page, id) {
  return page.locator(`.react-flow__node[data-id="${id}"]`).evaluate((el) => {
    const m = /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(el.style.transform);
    return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
  });
}

/** Builds the open files, runs them and shows the Simulation tab. */
export async function buildRunSimulate(page) {
  await build(page);
  await waitForLog(page, /Compiled successfully/);
  await run(page);
  await page.getByRole('tab', { name: 'Simulation' }).click();
}
