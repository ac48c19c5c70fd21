// The AI chat panel in a real browser against the back end and scripted chat servers of both kinds.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, startBrowser, tempDir } from './support/harness.mjs';
import { startChatServer } from './support/chat-server.mjs';
import { answerFileDialog, build, newFile, openPage, run, stop, waitForLog } from './support/ide.mjs';

const fake = process.env.BRANNOX_E2E_FAKE === '1';
let session;
let chat;

before(async () => {
  if (fake) return;
  chat = await startChatServer();
  const backend = await startBackend({ env: { BRANNOX_TEST_COMMANDS: '1', BRANNOX_CLAUDE_BASE_URL: chat.url } });
  const browser = await startBrowser();
  session = { backend, browser };
});
after(async () => {
  await session?.browser.close();
  await session?.backend.stop();
  await chat?.close();
});

const F = '```';
const GOOD = 'PROGRAM Main\nVAR\n    ai_value : INT;\nEND_VAR\n    ai_value := ai_value + 1;\nEND_PROGRAM';
const BAD = 'PROGRAM Bad\n    x := ;\nEND_PROGRAM';
const ANSWER = `Here is a fix <b>bold</b>:\n${F}st\n${GOOD}\n${F}\nAnd a broken one:\n${F}st\n${BAD}\n${F}\n`;

/** The answer in pieces of a few characters. */
const piecesOf = (text, size = 12) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));

async function openChat(page) {
  await page.getByRole('tab', { name: 'AI', exact: true }).click();
  return page.getByTestId('ai-panel');
}

async function useOllama(panel) {
  await panel.getByRole('button', { name: 'AI Settings' }).click();
  await panel.getByLabel('Provider').selectOption('ollama');
  await panel.getByLabel('Endpoint').fill(`127.0.0.1:${chat.port}`);
  await panel.getByRole('button', { name: 'AI Settings' }).click();
}

async function send(panel, text) {
  await panel.getByLabel('Message').fill(text);
  await panel.getByLabel('Message').press('Enter');
}

const lastAnswer = (panel) => panel.locator('.ai-message[data-role=assistant]').last();

describe('AI chat', { skip: fake && 'needs the real back end' }, () => {
  test('local server: Thinking..., a growing answer, checks and apply', async () => {
    const page = await openPage(session);
    const panel = await openChat(page);
    await useOllama(panel);
    assert.match(await panel.locator('.ai-model').textContent(), /Ollama \/ codellama/);
    chat.answer({ pieces: piecesOf(ANSWER), delayMs: 60 });
    await send(panel, 'Make it count');
    await panel.getByText('Thinking...').waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Streaming...' }).isDisabled(), true);
    // The streamed text grows piece by piece.
    const streaming = panel.getByTestId('ai-streaming');
    await page.waitForFunction(() => (document.querySelector('[data-testid=ai-streaming]')?.textContent ?? '').includes('Here is'));
    const early = (await streaming.textContent()).length;
    await page.waitForFunction((n) => (document.querySelector('[data-testid=ai-streaming]')?.textContent ?? '').length > n + 20, early);
    await panel.getByRole('button', { name: 'Send' }).waitFor({ timeout: 20000 });
    // Markup stays text.
    assert.equal(await lastAnswer(panel).locator('b').count(), 0);
    assert.match(await lastAnswer(panel).locator('.ai-content').textContent(), /<b>bold<\/b>/);
    const req = chat.requests.at(-1);
    assert.equal(req.path, '/api/chat');
    assert.equal(req.body.model, 'codellama:13b');
    assert.deepEqual(req.body.messages.map((m) => m.role), ['system', 'user']);
    assert.match(req.body.messages[0].content, /Current PLC code:\n```st\nPROGRAM Main/);

    const blocks = lastAnswer(panel).getByTestId('ai-code-block');
    assert.equal(await blocks.count(), 2);
    await blocks.nth(1).getByRole('button', { name: 'Validate & Apply' }).click();
    await blocks.nth(1).getByText('1 error').waitFor();
    await blocks.nth(0).getByRole('button', { name: 'Validate & Apply' }).click();
    await blocks.nth(0).getByText('Valid', { exact: true }).waitFor();
    assert.match(await page.locator('.cm-content').innerText(), /ai_value := ai_value \+ 1;/);
    assert.equal(await page.locator('.editor-tab.active .dot').count(), 1);
    await page.close();
  });

  test('apply lands in the tab clicked from, after a switch during a held compile; a diagram stays', async () => {
    const page = await openPage(session);
    const panel = await openChat(page);
    await useOllama(panel);
    chat.answer({ pieces: [`${F}st\n${GOOD}\n${F}`] });
    await send(panel, 'code please');
    const block = lastAnswer(panel).getByTestId('ai-code-block');
    await block.waitFor();
    await newFile(page, 'PROGRAM');
    await page.locator('.editor-tab').nth(1).waitFor();
    const second = await page.locator('.cm-content').innerText();
    await page.locator('.editor-tab').first().click();

    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/ipc/compile_source', async (route) => {
      await held;
      await route.continue();
    });
    await block.getByRole('button', { name: 'Validate & Apply' }).click();
    await block.getByRole('button', { name: 'Validating...' }).waitFor();
    await page.locator('.editor-tab').nth(1).click();
    release();
    await block.getByText('Valid', { exact: true }).waitFor();
    await page.unroute('**/ipc/compile_source');
    assert.equal(await page.locator('.cm-content').innerText(), second);
    await page.locator('.editor-tab').first().click();
    await page.waitForFunction(() => document.querySelector('.cm-content')?.textContent?.includes('ai_value'));

    // With a diagram active the code goes nowhere.
    await newFile(page, 'FBD DIAGRAM');
    await page.locator('.editor-tab').nth(2).waitFor();
    const tabs = await page.locator('.editor-tab').count();
    await page.locator('.editor-tab').nth(tabs - 1).click();
    await panel.locator('.ai-code').first().waitFor();
    await block.getByRole('button', { name: 'Validate & Apply' }).click();
    await waitForLog(page, /AI code not applied: .*\.fbd is not an open Structured Text file/);
    await page.close();
  });

  test('Run uses the last build, not the checked code', async () => {
    const page = await openPage(session);
    await build(page);
    const panel = await openChat(page);
    await useOllama(panel);
    chat.answer({ pieces: [`${F}st\n${GOOD}\n${F}`] });
    await send(panel, 'code');
    const block = lastAnswer(panel).getByTestId('ai-code-block');
    await block.getByRole('button', { name: 'Validate & Apply' }).click();
    await block.getByText('Valid', { exact: true }).waitFor();
    await page.getByRole('tab', { name: 'Watch' }).click();
    await run(page);
    await page.locator('[data-testid=watch-table] tr[data-name=counter]').waitFor();
    assert.equal(await page.locator('[data-testid=watch-table] tr[data-name=ai_value]').count(), 0);
    await stop(page);
    await page.close();
  });

  test('cloud API: the key goes as a header only; an error status ends in "Error: ..."', async () => {
    const page = await openPage(session);
    const panel = await openChat(page);
    const key = 'sk-ant-test-0123456789';
    await panel.getByRole('button', { name: 'AI Settings' }).click();
    await panel.getByLabel('API Key').fill(key);
    await panel.getByRole('button', { name: 'AI Settings' }).click();
    chat.answer({ pieces: ['Cloud ', 'answer ', 'here.'], delayMs: 100 });
    await send(panel, 'Hello cloud');
    await panel.getByText('Thinking...').waitFor();
    await lastAnswer(panel).getByText('Cloud answer here.').waitFor({ timeout: 20000 });
    const req = chat.requests.at(-1);
    assert.equal(req.path, '/v1/messages');
    assert.equal(req.headers['x-api-key'], key);
    assert.equal(req.body.model, 'claude-sonnet-4-6');
    assert.match(req.body.system, /IEC 61131-3 Structured Text PLC programming assistant/);
    assert.deepEqual(req.body.messages.map((m) => m.role), ['user']);

    chat.answer({ status: 401, errorBody: '{"type":"error","error":{"message":"invalid x-api-key"}}' });
    await send(panel, 'again');
    await lastAnswer(panel).getByText(/^Error: Claude API error 401/).waitFor({ timeout: 20000 });

    // Neither a saved project nor the log holds the key.
    const dir = tempDir('brannox-chat-');
    const path = join(dir, 'p.brnnox');
    await page.getByTitle(/^Save Project/).click();
    await answerFileDialog(page, path, 'Save');
    await waitForLog(page, /Project saved/);
    assert.ok(existsSync(path));
    assert.doesNotMatch(readFileSync(path, 'utf8'), /sk-ant-test/);
    assert.doesNotMatch(await page.getByTestId('runtime-log').innerText(), /sk-ant-test/);
    await page.close();
  });

  test('a 1 MB answer in 10,000 pieces streams without freezing the page', async () => {
    const page = await openPage(session);
    const panel = await openChat(page);
    await useOllama(panel);
    const piece = 'x'.repeat(99) + '\n';
    chat.answer({ pieces: Array.from({ length: 10000 }, () => piece) });
    await page.evaluate(() => {
      window.__lateTimers = 0;
      let last = performance.now();
      window.__tick = setInterval(() => {
        const now = performance.now();
        if (now - last > 50 + 500) window.__lateTimers++;
        last = now;
      }, 50);
    });
    await send(panel, 'long');
    await panel.getByRole('button', { name: 'Send' }).waitFor({ timeout: 60000 });
    const length = await lastAnswer(panel).locator('.ai-content').evaluate((e) => e.textContent.length);
    assert.equal(length, 1_000_000);
    assert.equal(await page.evaluate(() => window.__lateTimers), 0);
    await page.close();
  });
});
