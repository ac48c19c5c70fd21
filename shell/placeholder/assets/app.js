// Placeholder page: shows that the back end answers commands and pushes events.
import { invoke, listen } from './bridge.js';

const $ = (id) => document.getElementById(id);
const sample = 'PROGRAM Main\nVAR\n  counter : INT := 0;\nEND_VAR\ncounter := counter + 1;\nEND_PROGRAM\n';

function logEvent(text) {
  const li = document.createElement('li');
  li.textContent = text;
  $('events').prepend(li);
  while ($('events').children.length > 20) $('events').lastChild.remove();
}

async function start() {
  await listen('deep-link', (e) => logEvent('deep link: ' + e.payload));
  try {
    const diagnostics = await invoke('get_diagnostics');
    $('status').textContent = 'Back end connected (' + diagnostics.length + ' diagnostics).';
    $('led').classList.add('on');
    const result = await invoke('compile_source', { source: sample, fileName: 'main.st' });
    $('build').textContent = JSON.stringify({ success: result.success, pou_count: result.pou_count,
      variable_count: result.variable_count, diagnostics: result.diagnostics }, null, 2);
  } catch (err) {
    $('status').textContent = 'Back end error: ' + err;
  }
}

start();
