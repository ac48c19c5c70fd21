// Project search against `grep -rn -i` on the same files in the same run: one project of 200 files
// and 100,000 lines, a literal query and a simple regular expression with about 50 hits each (no
// early stop: every line is read). Enter to hits shown, median of 7. Then a catastrophic pattern,
// (a+)+$ on 40 a's and a b: how late a page timer gets while it runs and when the stop message
// shows. Real back end, real Chromium.
//
//   node bench/ui/search.mjs          (needs build/bin/brannox-plc with the current ui/dist)

import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend, startBrowser } from '../../ui/e2e/support/harness.mjs';
import { answerFileDialog } from '../../ui/e2e/support/ide.mjs';

const FILES = 200;
const LINES = 500;
const RUNS = 7;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Ordinary Structured Text lines, with 50 marked lines for each query spread over the project.
function fileText(f) {
  const lines = [];
  for (let i = 0; i < LINES; i++) {
    const n = f * LINES + i;
    if (n % 2000 === 777) lines.push(`    alarm_${f} := Needle_Value > ${i}; (* literal target *)`);
    else if (n % 2000 === 1555) lines.push(`    sensor_${f}_limit := ${i}.5;`);
    else if (i % 5 === 0) lines.push(`    IF counter_${i} > ${n} THEN`);
    else if (i % 5 === 1) lines.push(`        counter_${i} := counter_${i} + 1;`);
    else if (i % 5 === 2) lines.push('    END_IF;');
    else if (i % 5 === 3) lines.push(`    value_${i} := REAL_TO_INT(scale * ${i}.25);`);
    else lines.push(`    (* step ${n} of the sequence *)`);
  }
  return lines.join('\n');
}

const QUERIES = [
  { name: 'literal', query: 'needle_value', regex: false, grep: ['-F', 'needle_value'] },
  { name: 'regex', query: 'sensor_[0-9]+_limit', regex: true, grep: ['-E', 'sensor_[0-9]+_limit'] },
];

function grepMs(dir, args) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('grep', ['-rn', '-i', ...args, dir], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, hits: r.stdout.split('\n').filter(Boolean).length };
}

/** Presses Enter in the search field and waits until the hits of this query are on the page. */
async function timedSearch(page, q) {
  await page.getByPlaceholder('Search in project...').fill(q.query);
  const check = page.getByLabel('Regex');
  if ((await check.isChecked()) !== q.regex) await check.click();
  return page.evaluate(
    (pattern) =>
      new Promise((resolve) => {
        const input = document.querySelector('input[placeholder="Search in project..."]');
        const box = document.querySelector('[data-testid=search-results]');
        const re = new RegExp(pattern, 'i');
        const done = () => {
          const hits = box.querySelectorAll('.search-hit');
          if (hits.length > 0 && re.test(hits[0].textContent)) {
            observer.disconnect();
            resolve({ ms: performance.now() - t0, hits: hits.length });
          }
        };
        const observer = new MutationObserver(done);
        observer.observe(box, { childList: true, subtree: true, characterData: true });
        const t0 = performance.now();
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      }),
    q.regex ? q.query : q.query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'),
  );
}

const work = mkdtempSync(join(tmpdir(), 'brannox-search-bench-'));
const dir = join(work, 'files');
mkdirSync(dir);
const files = [];
for (let f = 0; f < FILES; f++) {
  const name = `Pou${String(f).padStart(3, '0')}.st`;
  const content = fileText(f);
  writeFileSync(join(dir, name), content);
  files.push({ name, path: join(dir, name), content, is_active: f === 0 });
}
const projectPath = join(work, 'bench.brnnox');
writeFileSync(
  projectPath,
  JSON.stringify({ version: '0.4', files, scan_cycle_ms: 10, max_cycle_ms: 1000, created_at: new Date().toISOString() }),
);

const backend = await startBackend();
const browser = await startBrowser();
let failed = false;
try {
  const page = await browser.context.newPage();
  await page.goto(backend.url);
  await page.locator('.cm-content').waitFor();
  await page.getByTitle('Open Project').click();
  await answerFileDialog(page, projectPath, 'Open');
  await page.waitForFunction((n) => document.querySelectorAll('.editor-tab').length === n, FILES);
  await page.getByRole('tab', { name: 'Search' }).click();

  const pageMs = { literal: [], regex: [] };
  const grepRuns = { literal: [], regex: [] };
  const hitCounts = {};
  for (let run = 0; run < RUNS; run++) {
    for (const q of QUERIES) {
      const r = await timedSearch(page, q);
      pageMs[q.name].push(r.ms);
      hitCounts[q.name] = r.hits;
      const g = grepMs(dir, q.grep);
      grepRuns[q.name].push(g.ms);
      hitCounts[`grep ${q.name}`] = g.hits;
    }
  }
  console.log(`${FILES} files, ${FILES * LINES} lines, median of ${RUNS}`);
  for (const q of QUERIES) {
    const p = median(pageMs[q.name]);
    const g = median(grepRuns[q.name]);
    const ratio = p / g;
    const ok = ratio <= 3;
    failed ||= !ok;
    console.log(
      `${q.name.padEnd(8)} page ${p.toFixed(1).padStart(6)} ms (${hitCounts[q.name]} hits) | grep -rn -i ${g.toFixed(1).padStart(6)} ms (${hitCounts[`grep ${q.name}`]} hits) | ${ratio.toFixed(2)}x grep ${ok ? '(within 3x)' : '(ABOVE 3x)'}`,
    );
  }

  // The catastrophic pattern: one more file, a timer every 10 ms on the page.
  await page.evaluate(() => {
    window.__late = 0;
    let last = performance.now();
    window.__timer = setInterval(() => {
      const now = performance.now();
      window.__late = Math.max(window.__late, now - last - 10);
      last = now;
    }, 10);
  });
  await page.locator('.editor-tab').first().click();
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText('\n(* ' + 'a'.repeat(40) + 'b');
  await page.getByPlaceholder('Search in project...').fill('(a+)+$');
  if (!(await page.getByLabel('Regex').isChecked())) await page.getByLabel('Regex').click();
  const stop = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const input = document.querySelector('input[placeholder="Search in project..."]');
        const box = document.querySelector('[data-testid=search-results]');
        window.__late = 0;
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          if (box.textContent.includes('Search stopped: the pattern took too long')) {
            observer.disconnect();
            clearInterval(window.__timer);
            resolve({ ms: performance.now() - t0, late: window.__late });
          }
        });
        observer.observe(box, { childList: true, subtree: true, characterData: true });
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      }),
  );
  const lateOk = stop.late <= 100;
  const stopOk = stop.ms <= 2500;
  failed ||= !lateOk || !stopOk;
  console.log(
    `(a+)+$  stop message after ${stop.ms.toFixed(0)} ms ${stopOk ? '(within 2.5 s)' : '(LATER than 2.5 s)'} | latest page timer ${stop.late.toFixed(1)} ms late ${lateOk ? '(within 100 ms)' : '(OVER 100 ms)'}`,
  );
} finally {
  await browser.close();
  await backend.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
