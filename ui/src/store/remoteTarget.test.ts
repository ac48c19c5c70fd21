import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Cb = (payload: unknown) => void;
const handlers = new Map<string, Cb>();
let replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
const calls: { cmd: string; args: Record<string, unknown>; at: number }[] = [];

vi.mock('../bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args, at: Date.now() });
    const r = replies[cmd];
    return r ? r(args) : null;
  }),
  listen: vi.fn(async (event: string, cb: Cb) => {
    handlers.set(event, cb);
    return () => undefined;
  }),
  openDialog: vi.fn(async () => null),
  saveDialog: vi.fn(async () => null),
}));

import { initialState, resetRemoteTargetState, subscribeBackendEvents, useIdeStore } from './ideStore';
import { discoveredLabel, urlHost } from './remoteTarget';
import type { CompileResult } from './types';

const store = () => useIdeStore.getState();
const logs = () => store().log.map((e) => e.message);
const cmds = () => calls.map((c) => c.cmd);
const since = (t0: number, cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.at - t0);
const disconnected = (ip: string) => handlers.get('target-disconnected')!({ ip });
const okBuild: CompileResult = { success: true, diagnostics: [], pou_count: 1, variable_count: 2, module: { variable_slots: [] } };

subscribeBackendEvents();

beforeEach(() => {
  vi.useFakeTimers();
  useIdeStore.setState({ ...initialState, targetIp: ' 10.0.0.5 ' });
  resetRemoteTargetState();
  calls.length = 0;
  replies = { compile_source: () => okBuild };
});

afterEach(() => {
  vi.useRealTimers();
});

async function connect() {
  await store().targetConnect();
  calls.length = 0;
}

describe('deploy', () => {
  it('three failures retry after 500 and 1000 ms and report the last', async () => {
    await connect();
    let n = 0;
    replies.deploy_to_target = () => {
      n++;
      if (n === 2) return { success: false, message: 'Deploy failed (HTTP 500 Internal Server Error): busy', byte_count: 0 };
      throw 'Deploy failed (HTTP 500 Internal Server Error): bad crc';
    };
    const t0 = Date.now();
    const done = store().targetDeploy();
    expect(store().targetDeploying).toBe(true);
    await vi.advanceTimersByTimeAsync(1600);
    await done;
    const at = since(t0, 'deploy_to_target');
    expect(at).toHaveLength(3);
    expect(at[1] - at[0]).toBe(500);
    expect(at[2] - at[1]).toBe(1000);
    expect(calls.find((c) => c.cmd === 'deploy_to_target')!.args).toEqual({ ip: '10.0.0.5', ioMappings: [] });
    expect(logs().slice(-3)).toEqual([
      'Deploy attempt 1 failed, retrying...',
      'Deploy attempt 2 failed, retrying...',
      'Deploy failed after 3 attempts: Deploy failed (HTTP 500 Internal Server Error): bad crc',
    ]);
    expect(store().targetDeploying).toBe(false);
  });

  it('a success after a failure; gRPC deploys to port 50051', async () => {
    await connect();
    let n = 0;
    replies.deploy_via_grpc = () => (++n === 1 ? { success: false, message: 'no', byte_count: 0 } : { success: true, message: 'ok', byte_count: 321 });
    useIdeStore.setState({ targetKind: 'grpc' });
    const done = store().targetDeploy();
    await vi.advanceTimersByTimeAsync(600);
    await done;
    expect(calls.filter((c) => c.cmd === 'deploy_via_grpc')[0].args.addr).toBe('http://10.0.0.5:50051');
    expect(logs().at(-1)).toBe('Deployed 321 bytes to 10.0.0.5');
  });

  it('a failed build deploys nothing, also after an earlier good build', async () => {
    await connect();
    await store().compile();
    replies.compile_source = () => ({ ...okBuild, success: false, module: null });
    await store().targetDeploy();
    expect(cmds()).not.toContain('deploy_to_target');
    expect(logs().at(-1)).toBe('Deploy failed: compilation errors');
    expect(store().targetDeploying).toBe(false);
  });
});

describe('SCADA registration', () => {
  it('retries after 1 s and 2 s with one record', async () => {
    await connect();
    let n = 0;
    replies.register_scada_device = () => {
      if (++n < 3) throw 'SCADA registration failed: HTTP 503';
      return ['<b>ok</b>', 1];
    };
    const t0 = Date.now();
    const done = store().connectScada();
    await vi.advanceTimersByTimeAsync(3100);
    await done;
    const at = since(t0, 'register_scada_device');
    expect([at[1] - at[0], at[2] - at[1]]).toEqual([1000, 2000]);
    expect(calls.at(-1)!.args.registration).toEqual({
      scada_url: 'http://localhost:3000',
      device_name: 'ESP32-10.0.0.5',
      device_url: 'ws://10.0.0.5/ws/plc',
      transport: 'websocket',
      interval_ms: 1000,
    });
    expect(logs().slice(-3)).toEqual([
      'SCADA registration attempt 1 failed, retrying...',
      'SCADA registration attempt 2 failed, retrying...',
      'Registered in SCADA: ["<b>ok</b>",1]',
    ]);
  });

  it('does nothing without a connected target', async () => {
    await store().connectScada();
    expect(calls).toEqual([]);
    expect(logs()).toEqual([]);
  });
});

describe('dropped connection', () => {
  it('reconnects after 1, 2 and 3 s, then falls back to local', async () => {
    await connect();
    replies.target_connect = () => {
      throw 'WebSocket connection failed: refused';
    };
    const t0 = Date.now();
    disconnected('10.0.0.5');
    expect(store().targetConnected).toBe(false);
    expect(store().runtimeState).toBe('stopped');
    await vi.advanceTimersByTimeAsync(6100);
    expect(since(t0, 'target_connect')).toEqual([1000, 3000, 6000]);
    expect(logs().slice(-6)).toEqual([
      'Target device disconnected',
      'Attempting to reconnect to 10.0.0.5...',
      'Reconnect attempt 1 failed',
      'Reconnect attempt 2 failed',
      'Reconnect attempt 3 failed',
      'Auto-reconnect to 10.0.0.5 failed after 3 attempts',
    ]);
    expect(store().executionMode).toBe('local');
  });

  it('a successful attempt keeps the execution mode', async () => {
    await connect();
    let n = 0;
    replies.target_connect = () => {
      if (++n === 1) throw 'refused';
      return null;
    };
    disconnected('10.0.0.5');
    await vi.advanceTimersByTimeAsync(3100);
    expect(store().targetConnected).toBe(true);
    expect(store().executionMode).toBe('remote');
    expect(logs().at(-1)).toBe('Reconnected to 10.0.0.5 (attempt 2)');
  });

  it('with an empty address only logs the drop', async () => {
    await connect();
    useIdeStore.setState({ targetIp: '  ' });
    disconnected('10.0.0.5');
    await vi.advanceTimersByTimeAsync(7000);
    expect(cmds()).toEqual([]);
    expect(logs().at(-1)).toBe('Target device disconnected');
    expect(store().executionMode).toBe('remote');
  });
});

describe('closings the page made are no drop', () => {
  it('an event overtaking the reply of target_disconnect', async () => {
    await connect();
    replies.target_disconnect = () => {
      disconnected('10.0.0.5');
      return null;
    };
    await store().targetDisconnect();
    await vi.advanceTimersByTimeAsync(7000);
    expect(cmds()).toEqual(['target_disconnect']);
    expect(store().executionMode).toBe('local');
    expect(logs()).not.toContain('Target device disconnected');
  });

  it('the end of the closed connection arriving after a new Connect', async () => {
    await connect();
    await store().targetDisconnect();
    await store().targetConnect();
    disconnected('10.0.0.5');
    await vi.advanceTimersByTimeAsync(7000);
    expect(store().targetConnected).toBe(true);
    expect(cmds().filter((c) => c === 'target_connect')).toHaveLength(1);
    // A later real drop is still seen as one.
    disconnected('10.0.0.5');
    expect(store().targetConnected).toBe(false);
  });

  it('Connect during a reconnection stops it', async () => {
    await connect();
    replies.target_connect = () => {
      throw 'refused';
    };
    disconnected('10.0.0.5');
    await vi.advanceTimersByTimeAsync(1100); // attempt 1 failed
    replies.target_connect = () => null;
    useIdeStore.setState({ targetIp: '10.0.0.6' });
    await store().targetConnect();
    await vi.advanceTimersByTimeAsync(7000);
    expect(calls.filter((c) => c.cmd === 'target_connect').map((c) => c.args.ip)).toEqual(['10.0.0.5', '10.0.0.6']);
    expect(store().targetConnected).toBe(true);
    expect(store().executionMode).toBe('remote');
    expect(logs().some((l) => l.startsWith('Auto-reconnect'))).toBe(false);
  });

  it("an attempt under way finishes before the user's Connect, whose connection then stands", async () => {
    await connect();
    let release!: () => void;
    replies.target_connect = () => new Promise<null>((r) => (release = () => r(null)));
    disconnected('10.0.0.5');
    await vi.advanceTimersByTimeAsync(1000); // attempt 1 is under way
    const user = store().targetConnect();
    await vi.advanceTimersByTimeAsync(10);
    expect(cmds().filter((c) => c === 'target_connect')).toHaveLength(1);
    replies.target_connect = () => null;
    release();
    await user;
    expect(cmds().filter((c) => c === 'target_connect')).toHaveLength(2);
    expect(logs().some((l) => l.startsWith('Reconnected'))).toBe(false);
    // The back end closes the attempt's connection for the user's: its end is no drop.
    disconnected('10.0.0.5');
    expect(store().targetConnected).toBe(true);
  });
});

describe('connect by kind', () => {
  it('gRPC: set_target_kind, then grpc_connect; start and stop set the run state', async () => {
    store().setTargetKind('grpc');
    calls.length = 0;
    await store().targetConnect();
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['set_target_kind', { kind: 'Grpc' }],
      ['grpc_connect', { addr: 'http://10.0.0.5:50051' }],
    ]);
    expect(store().targetConnected).toBe(true);
    expect(store().executionMode).toBe('remote');
    await store().plcRun();
    expect(calls.at(-1)).toMatchObject({ cmd: 'grpc_start', args: { addr: 'http://10.0.0.5:50051', cycleMs: 10 } });
    expect(store().runtimeState).toBe('running');
    await store().plcStop();
    expect(calls.at(-1)!.cmd).toBe('grpc_stop');
    expect(store().runtimeState).toBe('stopped');
  });

  it('gRPC connect failure is logged', async () => {
    useIdeStore.setState({ targetKind: 'grpc' });
    replies.grpc_connect = () => {
      throw 'gRPC connect failed: transport error';
    };
    await store().targetConnect();
    expect(store().targetConnected).toBe(false);
    expect(logs().at(-1)).toBe('Connection failed: gRPC connect failed: transport error');
  });

  it('WebSocket: stops a running local simulation first', async () => {
    useIdeStore.setState({ runtimeState: 'running', simulationInputs: { a: true } });
    await store().targetConnect();
    // The held input is released, the local run stopped, and only then the target connected.
    expect(cmds()).toEqual(['unforce_variable', 'plc_stop', 'set_target_kind', 'target_connect']);
    expect(calls[3].args).toEqual({ ip: '10.0.0.5' });
    expect(store().runtimeState).toBe('stopped');
    expect(store().simulationInputs).toEqual({});
    expect(logs().at(-1)).toBe('Connected to target 10.0.0.5');
  });

  it('an empty address does nothing', async () => {
    useIdeStore.setState({ targetIp: ' ' });
    await store().targetConnect();
    expect(calls).toEqual([]);
  });
});

describe('execution mode and routing', () => {
  it('remote run control, breakpoints, and local mode stopping the remote runtime', async () => {
    await connect();
    await store().plcRun();
    await store().plcStep();
    store().addBreakpoint(8);
    store().removeBreakpoint(8);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['target_start', { cycleMs: 10 }],
      ['target_step', {}],
      ['set_remote_breakpoint', { line: 8 }],
      ['clear_remote_breakpoint', { line: 8 }],
    ]);
    calls.length = 0;
    store().setExecutionMode('local');
    await vi.advanceTimersByTimeAsync(0);
    expect(cmds()).toEqual(['target_stop']);
    expect(store().targetConnected).toBe(true);
    await store().plcRun();
    expect(cmds().at(-1)).toBe('plc_run');
  });

  it('remote mode stops the local simulation', async () => {
    useIdeStore.setState({ runtimeState: 'running' });
    store().setExecutionMode('remote');
    await vi.advanceTimersByTimeAsync(0);
    expect(cmds()).toEqual(['plc_stop']);
    expect(store().runtimeState).toBe('stopped');
    expect(store().executionMode).toBe('remote');
  });
});

describe('scan', () => {
  it('keeps what was found and reads odd entries as text', async () => {
    replies.scan_mdns_targets = () => [
      { name: 'plc-7._brannox._tcp.local', ip: '10.0.0.7', port: 80 },
      { name: '<img src=x>', ip: 'fe80::1', port: 80 },
      { name: 5, ip: 7 },
    ];
    await store().scanTargets();
    expect(store().discoveredTargets.map(discoveredLabel)).toEqual(['plc-7 (10.0.0.7)', '<img src=x> (fe80::1)']);
    expect(logs().at(-1)).toBe('Found 2 device(s) on network');
    expect(store().scanningTargets).toBe(false);
    replies.scan_mdns_targets = () => {
      throw 'mDNS browse failed: no socket';
    };
    await store().scanTargets();
    expect(store().discoveredTargets).toEqual([]);
    expect(logs().at(-1)).toBe('mDNS scan failed: mDNS browse failed: no socket');
  });

  it.each([
    ['10.0.0.7', '10.0.0.7'],
    ['fe80::1', '[fe80::1]'],
    ['[::1]', '[::1]'],
  ])('address %s in a URL is %s', (ip, host) => expect(urlHost(ip)).toBe(host));
});
