// Drives the test runtime `brannox-runtime-sim --port N`: its JSON log lines and control lines.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { repoDir } from './harness.mjs';

export function runtimeSimBinary() {
  return process.env.BRANNOX_RUNTIME_SIM_BIN ?? join(repoDir, 'build', 'bin', 'brannox-runtime-sim');
}

export const haveRuntimeSim = () => existsSync(runtimeSimBinary());

/**
 * Starts the runtime; `wrap` runs it through another command (a network namespace), and
 * `grpcHost` has it serve the gRPC runtime service on that loopback address at port 50051 too.
 */
export async function startRuntimeSim({ port = 0, wrap = [], grpcHost } = {}) {
  const cmd = [...wrap, runtimeSimBinary(), '--port', String(port), ...(grpcHost ? ['--grpc-port', '50051', '--grpc-host', grpcHost] : [])];
  const child = spawn(cmd[0], cmd.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = new Set();
  let errText = '';
  child.stderr.on('data', (d) => (errText += d));
  let buffer = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`runtime did not start: ${errText}`)), 10000);
    child.on('exit', (code) => reject(new Error(`runtime exited (${code}): ${errText}`)));
    child.stdout.on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        const m = /^listening (\S+)/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
          continue;
        }
        try {
          lines.push(JSON.parse(line));
        } catch {
          continue;
        }
        for (const w of [...waiters]) w();
      }
    });
  });
  const sim = {
    address,
    port: Number(address.split(':').pop()),
    lines,
    child,
    log: (event) => lines.filter((l) => !event || l.event === event),
    /** Waits for a log line that the predicate accepts, from index `from` on. */
    waitFor(pred, { timeout = 15000, from = 0, what = 'log line' } = {}) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const hit = lines.slice(from).find(pred);
          if (!hit) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(hit);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${what}: ${JSON.stringify(lines.slice(-5))}`));
        }, timeout);
        waiters.add(check);
        check();
      });
    },
    async control(command) {
      const from = lines.length;
      child.stdin.write(JSON.stringify(command) + '\n');
      await sim.waitFor((l) => l.event === 'control', { from, what: `control ${command.cmd}` });
    },
    async stop() {
      if (child.exitCode !== null) return;
      child.stdin.end();
      await new Promise((r) => {
        const t = setTimeout(() => {
          child.kill('SIGKILL');
          r();
        }, 5000);
        child.once('exit', () => {
          clearTimeout(t);
          r();
        });
      });
    },
  };
  return sim;
}
