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
  await listen('deep-link', (e) => {
    logEvent('deep link: ' + e.payload);
    invoke('__test_report', { text: 'deep link ' + e.payload }).catch(() => {});
  });
  await listen('page-ping', async (e) => {
    logEvent('event page-ping: ' + JSON.stringify(e.payload));
    try { await invoke('__test_report', { text: 'event received ' + JSON.stringify(e.payload) }); } catch (_) {}
  });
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
  // Self-test hook of the end-to-end tests (unknown command in normal runs).
  invoke('__test_emit', { event: 'page-ping', payload: { from: 'page' } })
    .then(() => runtimeSelfTest())
    .catch(() => {});
}

// Self-test of the end-to-end tests (runs only when the test commands answer): run, watch,
// force, stop and debug the local simulation through this page's road, and report the outcome.
async function runtimeSelfTest() {
  const report = (text) => invoke('__test_report', { text: 'runtime ' + text }).catch(() => {});
  const states = [];
  const hits = [];
  let rows = [];
  const until = async (cond, what) => {
    for (let i = 0; i < 300 && !cond(); i++) await new Promise((r) => setTimeout(r, 10));
    if (!cond()) throw new Error('no ' + what + ' (states ' + states.join(',') + ')');
  };
  const counter = () => rows.find((r) => r.name === 'counter');
  try {
    await listen('runtime-state', (e) => states.push(e.payload.state));
    await listen('watch-update', (e) => { rows = e.payload; });
    await listen('breakpoint-hit', (e) => hits.push(e.payload));
    await invoke('compile_source', { source: sample, fileName: 'main.st' });
    await invoke('plc_run', { config: { scan_cycle_ms: 10, max_cycle_ms: 1000 } });
    await until(() => states.includes('running') && counter() && Object.values(counter().value)[0] >= 3,
      'rising counter');
    await invoke('force_variable', { name: 'counter', value: 7 });
    const watched = await invoke('get_watched_variables');
    const forced = watched.find((r) => r.name === 'counter');
    await invoke('plc_stop');
    await until(() => states.includes('stopped'), 'stopped');
    await invoke('unforce_variable', { name: 'counter' });
    await invoke('set_breakpoint', { line: 5 });
    const position = await invoke('continue_execution');
    await until(() => hits.length > 0, 'breakpoint-hit');
    report('ok ' + JSON.stringify({ forced: [forced.value, forced.quality], position,
      hit: hits[0], breakpoints: await invoke('get_breakpoints') }));
  } catch (err) {
    report('failed ' + err);
  }
}

start();
