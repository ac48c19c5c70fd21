// Search and cross-reference in a real browser against the back end.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './support/harness.mjs';
import { answerFileDialog, build, openPage, setEditorText, startSession } from './support/ide.mjs';

let session;

before(async () => {
  session = await startSession();
});
after(async () => {
  await session?.stop();
});

const cursorLine = (page) =>
  page.evaluate(() => Number(document.querySelector('.cm-activeLineGutter')?.textContent ?? NaN));
const results = (page) => page.getByTestId('search-results');

async function search(page, query, { regex = false } = {}) {
  await page.getByRole('tab', { name: 'Search' }).click();
  const box = page.getByPlaceholder('Search in project...');
  await box.fill(query);
  const check = page.getByLabel('Regex');
  if ((await check.isChecked()) !== regex) await check.click();
  await box.press('Enter');
}

describe('search', () => {
  test('a hit in the second Main.st opens that file at its line', async () => {
    const dir = tempDir('brannox-search-');
    const lines = ['PROGRAM Main', 'VAR', '    other : INT;', 'END_VAR', '', '', '    other := other + 2; (* marker *)', 'END_PROGRAM'];
    writeFileSync(join(dir, 'Main.st'), lines.join('\n'));
    const page = await openPage(session);
    await page.getByRole('button', { name: 'Open Folder' }).click();
    await answerFileDialog(page, dir, 'Select Folder');
    await page.locator('.file-item', { hasText: 'Main.st' }).click();
    await page.locator('.editor-tab').nth(1).waitFor();
    // Back to the default Main.st, then search both.
    await page.locator('.editor-tab').first().click();
    await search(page, 'other := other');
    const hit = results(page).locator('.search-hit');
    await hit.first().waitFor();
    assert.equal(await hit.count(), 1);
    assert.equal(await hit.first().textContent(), 'Main.st:7:5other := other + 2; (* marker *)');
    await hit.first().click();
    await page.waitForFunction(() => document.querySelectorAll('.editor-tab')[1]?.classList.contains('active'));
    await page.waitForFunction(() => document.querySelector('.cm-activeLineGutter')?.textContent === '7');
    assert.match(await page.locator('.cm-content').innerText(), /marker/);
    assert.equal(await cursorLine(page), 7);
    await page.close();
  });

  test('a catastrophic pattern is stopped while typing goes on, and the next search works', async () => {
    const page = await openPage(session);
    await setEditorText(page, 'PROGRAM Main\n(* ' + 'a'.repeat(40) + 'b *)\nEND_PROGRAM');
    await search(page, '(a+)+$', { regex: true });
    // The page keeps answering: typing lands in the editor while the search runs.
    await page.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' typed', { delay: 20 });
    assert.match(await page.locator('.cm-content').innerText(), /END_PROGRAM typed/);
    await results(page).getByText('Search stopped: the pattern took too long').waitFor({ timeout: 10000 });
    await search(page, 'end_program');
    await results(page).locator('.search-hit').first().waitFor();
    assert.equal(await results(page).locator('.search-hit').first().textContent(), 'Main.st:3:1END_PROGRAM typed');
    // An invalid pattern gives no results and no message.
    await search(page, '(', { regex: true });
    await results(page).getByText('No results').waitFor();
    await page.close();
  });
});

describe('cross-reference', () => {
  test('references of counter in the default program, and a click on one', async () => {
    const page = await openPage(session);
    await build(page);
    await page.getByRole('tab', { name: 'Refs' }).click();
    await page.getByLabel('Variable').selectOption('counter');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    const items = page.getByTestId('xref-results').locator('.xref-item');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), [
      'DECMain.st:3counter : INT := 0;',
      'WMain.st:8counter := counter + 1;',
      'RMain.st:8counter := counter + 1;',
      'RMain.st:11IF counter > 100 THEN',
      'WMain.st:12counter := 0;',
    ]);
    await items.nth(3).click();
    await page.waitForFunction(() => document.querySelector('.cm-activeLineGutter')?.textContent === '11');
    await page.close();
  });
});
