// A stand-in for `brannox-plc --serve` with the same loopback protocol (POST /ipc/<command>,
// GET /ipc/events, token cookie), for running the browser tests while the real back end is not
// built. Its "compiler" only knows the handful of shapes the tests use.
//
//   node e2e/support/fake-backend.mjs [--port N] [--token T]   (serves ../dist)

import { createServer } from 'node:http';
import { readFile, writeFile, readdir, stat } from 'node:fs/promises';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', '..', 'dist');
const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : dflt;
};
const token = opt('--token', randomBytes(16).toString('hex'));
const port = Number(opt('--port', '0'));

const sse = new Set();
function emit(name, payload) {
  const text = `event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`;
  for (const res of sse) res.write(text);
}

// ---- toy compiler ------------------------------------------------------------------------
let program = null; // { vars: [{name, init}], lines: number[] (statement lines), assignLines }
function compile(source, fileName, extra) {
  const diagnostics = [];
  const lines = source.split('\n');
  const vars = [];
  let inVar = false;
  const stmtLines = [];
  lines.forEach((text, i) => {
    const t = text.trim();
    if (/^VAR(_\w+)?$/.test(t)) inVar = true;
    else if (t === 'END_VAR') inVar = false;
    else if (inVar) {
      const m = /^(\w+)\s*:\s*(\w+)(\s*:=\s*([^;]+))?;/.exec(t);
      if (m) vars.push({ name: m[1], type: m[2], init: m[4] ? m[4].trim() : '0' });
    } else if (/:=\s*;/.test(t)) {
      const col = text.indexOf(':=');
      diagnostics.push({ severity: 'error', message: "expected an expression before ';'", line: i + 1, col, end_line: i + 1, end_col: text.length, source: 'parser' });
    } else if (/:=/.test(t) || /^IF\b/.test(t) || /^END_IF/.test(t)) stmtLines.push(i + 1);
  });
  if (!/^\s*(PROGRAM|FUNCTION_BLOCK|FUNCTION)\b/m.test(source) && source.trim()) {
    diagnostics.push({ severity: 'error', message: 'expected PROGRAM', line: 1, col: 1, end_line: 1, end_col: 5, source: 'parser' });
  }
  const success = diagnostics.length === 0;
  const slots = vars.map((v) => [v.name, { Int: 0 }]);
  const result = {
    success,
    diagnostics,
    pou_count: extra ? 1 + extra.length : 1,
    variable_count: vars.length,
    module: success ? { name: 'Main', variable_slots: slots } : null,
  };
  return { result, compiled: success ? { vars, stmtLines } : null };
}

// ---- toy machine -------------------------------------------------------------------------
let machine = null; // { values, cycles, timer, line, breakpoints }
function newMachine() {
  const values = {};
  for (const v of program.vars) values[v.name] = v.type === 'BOOL' ? v.init === 'TRUE' : Number(v.init) || 0;
  return { values, cycles: 0, timer: null, line: null, breakpoints: new Set(), history: [] };
}
function scan(m) {
  if ('enable' in m.values && 'counter' in m.values) {
    if (m.values.enable) m.values.counter += 1;
    if (m.values.counter > 100) m.values.counter = 0;
  }
  m.cycles += 1;
  m.history = [...m.history.slice(-199), 0.01];
}
function watchRows(m) {
  return Object.entries(m.values).map(([name, v]) => ({
    name,
    value: typeof v === 'boolean' ? { Bool: v } : { Int: v },
    display_value: String(typeof v === 'boolean' ? (v ? 'TRUE' : 'FALSE') : v),
    type_name: typeof v === 'boolean' ? 'BOOL' : 'INT',
    quality: 'good',
  }));
}
function status(m, state) {
  return { state, cycle_count: m.cycles, last_cycle_ms: 0.01, avg_cycle_ms: 0.01, max_cycle_ms: 0.02, error_message: null, cycle_history: m.history };
}

const SAMPLES = [
  { id: 'traffic', name: 'Traffic Light', description: 'Three lamps in turn', category: 'Basics', source: 'PROGRAM Traffic\nVAR\n    red : BOOL := TRUE;\nEND_VAR\n    red := NOT red;\nEND_PROGRAM' },
  { id: 'blink', name: 'Blink', description: 'A toggling output', category: 'Basics', source: 'PROGRAM Blink\nVAR\n    q : BOOL;\nEND_VAR\n    q := NOT q;\nEND_PROGRAM' },
];

function skeleton(name, kind) {
  if (kind === 'program') return `PROGRAM ${name}\nVAR\n    \nEND_VAR\n\nEND_PROGRAM`;
  if (kind === 'function_block') return `FUNCTION_BLOCK ${name}\nVAR_INPUT\n    \nEND_VAR\n\nEND_FUNCTION_BLOCK`;
  if (kind === 'function') return `FUNCTION ${name} : INT\nVAR_INPUT\n    \nEND_VAR\n\n    ${name} := 0;\nEND_FUNCTION`;
  throw 'Unknown POU type';
}

const commands = {
  async compile_source({ source, fileName, extraSources, checkOnly }) {
    const { result, compiled } = compile(source, fileName, extraSources);
    if (compiled && !checkOnly) program = compiled;
    return result;
  },
  async plc_run() {
    if (!program) throw 'No compiled program. Click Build first.';
    if (machine?.timer) clearInterval(machine.timer);
    const prev = machine;
    machine = newMachine();
    if (prev) Object.assign(machine.values, prev.values);
    const m = machine;
    m.timer = setInterval(() => {
      scan(m);
      emit('watch-update', watchRows(m));
      emit('runtime-state', status(m, 'running'));
    }, 50);
    return null;
  },
  async plc_stop() {
    if (machine?.timer) {
      clearInterval(machine.timer);
      machine.timer = null;
    }
    if (machine) emit('runtime-state', status(machine, 'stopped'));
    return null;
  },
  async plc_step() {
    if (!program) throw 'No compiled program. Click Build first.';
    if (!machine) machine = newMachine();
    scan(machine);
    emit('watch-update', watchRows(machine));
    emit('runtime-state', status(machine, 'paused'));
    return null;
  },
  async set_breakpoint({ line }) {
    if (!machine) throw 'No runtime. Compile first.';
    if (program.stmtLines.includes(line)) machine.breakpoints.add(line);
    return null;
  },
  async clear_breakpoint({ line }) {
    if (!machine) throw 'No runtime. Compile first.';
    machine.breakpoints.delete(line);
    return null;
  },
  async get_breakpoints() {
    return machine ? [...machine.breakpoints].sort((a, b) => a - b) : [];
  },
  async continue_execution() {
    if (!machine) throw 'No runtime. Compile first.';
    const lines = program.stmtLines;
    const start = machine.line ? lines.indexOf(machine.line) + 1 : 0;
    for (let k = 0; k < lines.length * 2; k++) {
      const line = lines[(start + k) % lines.length];
      if (machine.breakpoints.has(line)) {
        machine.line = line;
        emit('watch-update', watchRows(machine));
        emit('breakpoint-hit', { state: 'paused', current_line: line });
        return { state: 'paused', current_line: line };
      }
    }
    emit('watch-update', watchRows(machine));
    return { state: 'running', current_line: machine.line };
  },
  async step_instruction() {
    if (!machine) throw 'No runtime. Compile first.';
    const lines = program.stmtLines;
    const i = machine.line ? lines.indexOf(machine.line) : -1;
    machine.line = lines[(i + 1) % lines.length];
    const pos = { state: 'paused', current_line: machine.line };
    emit('watch-update', watchRows(machine));
    emit('breakpoint-hit', pos);
    return pos;
  },
  async open_file({ path }) {
    return readFile(path, 'utf8');
  },
  async save_file({ path, content }) {
    await writeFile(path, content);
    return null;
  },
  async list_project_files({ dir }) {
    try {
      const names = (await readdir(dir)).filter((n) => !n.startsWith('.'));
      const entries = await Promise.all(
        names.map(async (name) => ({ name, path: join(dir, name), is_dir: (await stat(join(dir, name))).isDirectory() })),
      );
      return entries.sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : a.name.toLowerCase().localeCompare(b.name.toLowerCase())));
    } catch {
      return [];
    }
  },
  async new_file({ name, pouType }) {
    return skeleton(name, pouType);
  },
  async get_sample_templates() {
    return SAMPLES;
  },
  async save_project({ path, project }) {
    for (const k of ['version', 'files', 'scan_cycle_ms', 'max_cycle_ms', 'created_at'])
      if (!(k in project)) throw `missing field \`${k}\``;
    const { execution_mode, target_kind, ...kept } = project;
    void execution_mode;
    void target_kind;
    await writeFile(path, JSON.stringify(kept, null, 2));
    return null;
  },
  async load_project({ path }) {
    let text;
    try {
      text = await readFile(path, 'utf8');
    } catch (e) {
      throw `Failed to read project file: ${e.message}`;
    }
    try {
      return JSON.parse(text);
    } catch (e) {
      throw `Failed to parse project file: ${e.message}`;
    }
  },
};

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

function cookieToken(req) {
  const m = /(?:^|;\s*)brannox_token=([^;]+)/.exec(req.headers.cookie ?? '');
  return m ? m[1] : null;
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const given = req.headers['x-brannox-token'] || cookieToken(req) || (!url.pathname.startsWith('/ipc/') && url.searchParams.get('token'));
  if (given !== token) {
    res.writeHead(403).end('forbidden');
    return;
  }
  if (url.pathname === '/ipc/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write(': hello\n\n');
    sse.add(res);
    req.on('close', () => sse.delete(res));
    return;
  }
  if (url.pathname.startsWith('/ipc/')) {
    const name = decodeURIComponent(url.pathname.slice(5));
    let body = '';
    for await (const chunk of req) body += chunk;
    let reply;
    try {
      const fn = commands[name];
      if (!fn) throw `command ${name} not found`;
      reply = { ok: await fn(body ? JSON.parse(body) : {}) };
    } catch (e) {
      reply = { error: typeof e === 'string' ? e : e.message };
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
    return;
  }
  const path = url.pathname === '/' ? '/index.html' : url.pathname;
  try {
    const bytes = await readFile(join(dist, path));
    const headers = { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' };
    if (url.searchParams.get('token')) headers['Set-Cookie'] = `brannox_token=${token}; Path=/; HttpOnly; SameSite=Strict`;
    res.writeHead(200, headers).end(bytes);
  } catch {
    res.writeHead(404).end('not found');
  }
});

server.listen(port, '127.0.0.1', () => {
  console.log(`serving http://127.0.0.1:${server.address().port}/?token=${token}`);
});
process.on('SIGTERM', () => process.exit(0));
