// Frame intervals of the page under load, against the same page's idle frames in the same run:
// dragging one block of a 200-block diagram, and 1,000 watched variables at a 10 ms and a 1 ms scan
// (Watch tab, then Timing tab). Real back end, real Chromium.
//
//   node bench/ui/frames.mjs          (needs build/bin/brannox-plc with the current ui/dist)

import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend, startBrowser } from '../../ui/e2e/support/harness.mjs';
import { answerFileDialog } from '../../ui/e2e/support/ide.mjs';

const results = [];

function stats(intervals) {
  const s = [...intervals].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] ?? 0;
  return { n: s.length, p50: at(50), p95: at(95), max: s[s.length - 1] ?? 0 };
}

const fmt = (x) => x.toFixed(1).padStart(6);

function report(name, idle, load, extra = '') {
  const ok = load.p95 <= idle.p95 * 1.2;
  results.push(ok);
  console.log(
    `${name.padEnd(34)} idle p50 ${fmt(idle.p50)} p95 ${fmt(idle.p95)} max ${fmt(idle.max)} | load p50 ${fmt(load.p50)} p95 ${fmt(load.p95)} max ${fmt(load.max)} ms (${load.n} frames) ${ok ? 'p95 within 1.2x idle' : 'p95 ABOVE 1.2x idle'}${extra}`,
  );
}

/** Starts recording frame intervals in the page; `stopFrames` answers them (and cycle-count changes). */
async function startFrames(page) {
  await page.evaluate(() => {
    const rec = { intervals: [], frames: 0, changed: 0, last: performance.now(), text: null, on: true };
    window.__frames = rec;
    const tick = (t) => {
      if (!rec.on) return;
      rec.intervals.push(t - rec.last);
      rec.last = t;
      rec.frames += 1;
      const text = document.querySelector('[data-testid=cycle-count]')?.textContent ?? null;
      if (text !== rec.text) rec.changed += 1;
      rec.text = text;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame((t) => {
      rec.last = t;
      requestAnimationFrame(tick);
    });
  });
}

async function stopFrames(page) {
  return page.evaluate(() => {
    const rec = window.__frames;
    rec.on = false;
    return { intervals: rec.intervals.slice(1), frames: rec.frames, changed: rec.changed };
  });
}

async function measure(page, ms, during) {
  await startFrames(page);
  await Promise.all([page.waitForTimeout(ms), during?.()]);
  return stopFrames(page);
}

async function heapMb(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1e6;
}

function bigDiagram() {
  const nodes = [];
  const edges = [];
  for (let i = 0; i < 200; i++) {
    const id = `node-${i + 1}`;
    const data = i === 0
      ? { blockType: 'INPUT_PIN', label: 'Input', pinValues: {}, registerType: 'X', registerNumber: 0, variableName: 'X0', variableType: 'BOOL' }
      : { blockType: 'NOT', label: 'NOT', pinValues: {} };
    nodes.push({ id, type: i === 0 ? 'input_pin' : 'block', position: { x: (i % 20) * 200, y: Math.floor(i / 20) * 120 }, data });
    if (i > 0) {
      const source = `node-${i}`;
      const sourceHandle = 'OUT';
      edges.push({ id: `e${i}`, source, target: id, sourceHandle, targetHandle: 'IN', data: { sourcePin: sourceHandle, targetPin: 'IN' } });
    }
  }
  return { version: '1.0', programName: 'Big', declarations: [], nodes, edges, viewport: { x: 0, y: 0, zoom: 1 } };
}

function loadProgram(n) {
  const names = Array.from({ length: n }, (_, i) => `v${i}`);
  return [
    'PROGRAM Load',
    'VAR',
    ...names.map((v) => `    ${v} : INT;`),
    'END_VAR',
    ...names.map((v, i) => `    ${v} := (${v} + ${1 + (i % 7)}) MOD 1000;`),
    'END_PROGRAM',
  ].join('\n');
}

const backend = await startBackend();
const browser = await startBrowser();
const dir = mkdtempSync(join(tmpdir(), 'brannox-bench-'));
try {
  // A 200-block diagram: one block dragged for 2 s.
  writeFileSync(join(dir, 'Big.fbd'), JSON.stringify(bigDiagram(), null, 2));
  let page = await browser.context.newPage();
  await page.goto(backend.url);
  await page.locator('.cm-content').waitFor();
  await page.getByRole('button', { name: 'Open Folder' }).click();
  await answerFileDialog(page, dir, 'Select Folder');
  await page.getByRole('list', { name: 'Project files' }).getByText('Big.fbd').click();
  await page.locator('.react-flow__node[data-id="node-200"]').waitFor({ state: 'attached' });
  await page.waitForTimeout(1000);
  const idle = await measure(page, 2000);
  // The block nearest the middle of the canvas (the fitted view may leave the outer ones off-screen).
  const pane = await page.locator('.react-flow__pane').boundingBox();
  const mid = { x: pane.x + pane.width / 2, y: pane.y + pane.height / 2 };
  const boxes = await page.locator('.react-flow__node .fbd-header').evaluateAll((els) =>
    els.map((e) => e.getBoundingClientRect()).map((r) => ({ x: r.x, y: r.y, width: r.width, height: r.height })),
  );
  const box = boxes.sort((a, b) => Math.hypot(a.x - mid.x, a.y - mid.y) - Math.hypot(b.x - mid.x, b.y - mid.y))[0];
  const writesBefore = await page.evaluate(() => performance.getEntriesByName('diagram-write-back').length);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const drag = await measure(page, 2000, async () => {
    const start = Date.now();
    for (let k = 0; Date.now() - start < 1950; k++) {
      await page.mouse.move(box.x + box.width / 2 + 150 * Math.sin(k / 15), box.y + box.height / 2 + 80 * Math.cos(k / 15));
      await page.waitForTimeout(8);
    }
  });
  await page.mouse.up();
  await page.waitForTimeout(600);
  const writes = (await page.evaluate(() => performance.getEntriesByName('diagram-write-back').length)) - writesBefore;
  report('FBD 200 blocks, drag 2 s', stats(idle.intervals), stats(drag.intervals), `, ${writes} write-back(s) after the drop`);
  results.push(writes === 1);
  await page.close();

  // 1,000 watched variables.
  page = await browser.context.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(backend.url);
  await page.locator('.cm-content').waitFor();
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(loadProgram(1000));
  await page.getByRole('button', { name: 'Build', exact: true }).click();
  await page.getByRole('button', { name: 'Run', exact: true }).waitFor();
  await page.waitForFunction(() => !document.querySelector('button.primary:disabled'));
  await page.waitForTimeout(500);
  const idleWatch = await measure(page, 2000);
  for (const scan of [10, 1]) {
    const field = page.getByLabel('Scan', { exact: true });
    await field.fill(String(scan));
    await field.blur();
    await page.getByRole('tab', { name: 'Diagnostics' }).click();
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await page.locator('tr[data-name=v0]').waitFor();
    await page.waitForTimeout(1000);
    const heapStart = await heapMb(cdp);
    const watch = await measure(page, 3000);
    await page.getByRole('tab', { name: 'Timing' }).click();
    const timing = await measure(page, 3000);
    const heapEnd = await heapMb(cdp);
    const share = (r) => ` , cycle count changed in ${((100 * r.changed) / Math.max(r.frames, 1)).toFixed(0)}% of frames`;
    report(`1,000 vars, ${scan} ms scan, Watch tab`, stats(idleWatch.intervals), stats(watch.intervals), share(watch));
    report(`1,000 vars, ${scan} ms scan, Timing tab`, stats(idleWatch.intervals), stats(timing.intervals), share(timing));
    console.log(`${''.padEnd(34)} heap ${heapStart.toFixed(1)} MB -> ${heapEnd.toFixed(1)} MB over 6 s`);
    if (scan === 10) results.push(watch.changed / watch.frames >= 0.9 && timing.changed / timing.frames >= 0.9);
    results.push(heapEnd < heapStart * 1.5 + 5);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('button', { name: 'Run', exact: true }).waitFor();
  }
  await page.close();
} finally {
  await browser.close();
  await backend.stop();
  rmSync(dir, { recursive: true, force: true });
}
console.log(results.every(Boolean) ? 'all frame goals met' : 'some frame goals missed');
