// The remote-target slice of the store: local or remote execution, connecting, deploying with
// retries, remote run control, SCADA registration, network scans and the reconnection after a
// dropped connection.

import { invoke } from '../bridge';
import type { DiscoveredTarget, IoMapping } from './types';

export type TargetKind = 'websocket' | 'grpc';
export type ExecutionMode = 'local' | 'remote';

/** What the slice reads of the whole store. */
interface StoreView {
  targetIp: string;
  targetConnected: boolean;
  targetKind: TargetKind;
  executionMode: ExecutionMode;
  runtimeState: string;
  scadaUrl: string;
  scanCycleMs: number;
  ioMappings: IoMapping[];
  addLog(direction: string, message: string): void;
  compile(): Promise<boolean>;
}

export interface RemoteTargetActions {
  setTargetKind(kind: TargetKind): void;
  setExecutionMode(mode: ExecutionMode): void;
  targetConnect(): Promise<void>;
  targetDisconnect(): Promise<void>;
  targetDeploy(): Promise<void>;
  targetRun(): Promise<void>;
  targetStop(): Promise<void>;
  targetStep(): Promise<void>;
  connectScada(): Promise<void>;
  scanTargets(): Promise<void>;
}

export interface DeployResult {
  success: boolean;
  message: string;
  byte_count: number;
}

/** The gRPC runtime service listens on this port of the target's address. */
export const GRPC_PORT = 50051;
export const DEPLOY_ATTEMPTS = 3;
export const DEPLOY_RETRY_STEP_MS = 500;
export const SCADA_ATTEMPTS = 3;
export const SCADA_RETRY_STEP_MS = 1000;
export const RECONNECT_ATTEMPTS = 3;
export const RECONNECT_STEP_MS = 1000;

export const grpcAddress = (ip: string) => `http://${ip}:${GRPC_PORT}`;

/** An IPv6 address goes into URLs in brackets; other addresses go as they are. */
export function urlHost(ip: string): string {
  return ip.includes(':') && !ip.startsWith('[') ? `[${ip}]` : ip;
}

/** The label of a discovered runtime: its instance name up to the first dot, and its address. */
export function discoveredLabel(t: DiscoveredTarget): string {
  const name = String(t.name ?? '');
  const dot = name.indexOf('.');
  return `${dot < 0 ? name : name.slice(0, dot)} (${t.ip})`;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

type Setter = (partial: Record<string, unknown>) => void;

/**
 * The slice's actions and its "target-disconnected" handler. `stopLocalRun` stops the local
 * simulation (releasing what it holds forced) and reports no failure.
 */
export function createRemoteTargetSlice(set: Setter, get: () => StoreView, stopLocalRun: () => Promise<void>) {
  const log = (message: string) => get().addLog('system', message);

  // The address of the WebSocket connection that the back end holds, as far as the page knows.
  let wsOpen: string | null = null;
  // Connections the page closed itself, by address: the one "target-disconnected" that ends each
  // of them is no drop.
  const closings = new Map<string, number>();
  // Each Connect or Disconnect of the user starts a new generation; a reconnection belongs to the
  // generation it started in and stops once that has passed.
  let generation = 0;
  // A reconnection attempt under way: the user's own Connect or Disconnect waits for it, so that
  // the attempt's connection can never replace theirs.
  let attemptInFlight: Promise<unknown> | null = null;

  const expectClosing = (ip: string) => closings.set(ip, (closings.get(ip) ?? 0) + 1);
  const unexpectClosing = (ip: string) => {
    const n = closings.get(ip) ?? 0;
    if (n <= 1) closings.delete(ip);
    else closings.set(ip, n - 1);
  };

  const userAction = async () => {
    generation++;
    if (attemptInFlight) await attemptInFlight.catch(() => undefined);
  };

  // Local and remote values must not mix: the local run ends before a remote one is in charge.
  const stopLocalSimulation = () => {
    const stopped = stopLocalRun();
    set({ runtimeState: 'stopped', simulationInputs: {} });
    return stopped;
  };

  const reconnect = async (ip: string) => {
    const mine = generation;
    log(`Attempting to reconnect to ${ip}...`);
    for (let n = 1; n <= RECONNECT_ATTEMPTS; n++) {
      await sleep(n * RECONNECT_STEP_MS);
      if (generation !== mine) return;
      const attempt = invoke('target_connect', { ip });
      attemptInFlight = attempt;
      try {
        await attempt;
        wsOpen = ip;
        if (generation !== mine) return;
        set({ targetConnected: true });
        log(`Reconnected to ${ip} (attempt ${n})`);
        return;
      } catch {
        if (generation !== mine) return;
        log(`Reconnect attempt ${n} failed`);
      } finally {
        if (attemptInFlight === attempt) attemptInFlight = null;
      }
    }
    log(`Auto-reconnect to ${ip} failed after ${RECONNECT_ATTEMPTS} attempts`);
    set({ executionMode: 'local' });
  };

  /** The "target-disconnected" event: a dropped connection, unless the page closed it itself. */
  const onTargetDisconnected = (payload: unknown) => {
    const ip = payload && typeof payload === 'object' && typeof (payload as { ip?: unknown }).ip === 'string'
      ? (payload as { ip: string }).ip
      : null;
    if (ip !== null && closings.has(ip)) {
      unexpectClosing(ip);
      return;
    }
    wsOpen = null;
    const wasConnected = get().targetConnected;
    set({ targetConnected: false, runtimeState: 'stopped' });
    log('Target device disconnected');
    const address = get().targetIp.trim();
    if (wasConnected && address !== '') void reconnect(address);
  };

  const actions: RemoteTargetActions = {
    setTargetKind(kind) {
      set({ targetKind: kind });
      void invoke('set_target_kind', { kind: kind === 'grpc' ? 'Grpc' : 'WebSocket' }).catch(() => undefined);
    },

    setExecutionMode(mode) {
      const s = get();
      // A running state belongs to the local simulation unless a remote runtime is in charge.
      const remoteInCharge = s.executionMode === 'remote' && s.targetConnected;
      if (mode === 'remote' && s.runtimeState === 'running' && !remoteInCharge) void stopLocalSimulation();
      if (mode === 'local' && s.targetConnected) void actions.targetStop();
      set({ executionMode: mode });
    },

    async targetConnect() {
      const ip = get().targetIp.trim();
      if (ip === '') return;
      await userAction();
      const s = get();
      if (s.runtimeState === 'running' && !(s.executionMode === 'remote' && s.targetConnected)) await stopLocalSimulation();
      const kind = get().targetKind;
      await invoke('set_target_kind', { kind: kind === 'grpc' ? 'Grpc' : 'WebSocket' }).catch(() => undefined);
      try {
        if (kind === 'grpc') {
          // A WebSocket connection left from a reconnection is not wanted beside the gRPC one.
          if (wsOpen !== null) {
            expectClosing(wsOpen);
            wsOpen = null;
            await invoke('target_disconnect').catch(() => undefined);
          }
          await invoke('grpc_connect', { addr: grpcAddress(ip) });
        } else {
          // The back end closes the connection it held when the new one stands.
          const earlier = wsOpen;
          if (earlier !== null) expectClosing(earlier);
          try {
            await invoke('target_connect', { ip });
          } catch (e) {
            if (earlier !== null) unexpectClosing(earlier);
            throw e;
          }
          wsOpen = ip;
        }
        set({ targetConnected: true, executionMode: 'remote' });
        log(`Connected to target ${ip}`);
      } catch (e) {
        log(`Connection failed: ${errorText(e)}`);
      }
    },

    async targetDisconnect() {
      await userAction();
      // Cleared first: a "target-disconnected" overtaking the reply finds nothing to reconnect.
      const wasConnected = get().targetConnected;
      const closed = wsOpen;
      set({ targetConnected: false });
      if (closed !== null) {
        expectClosing(closed);
        wsOpen = null;
      }
      try {
        await invoke('target_disconnect');
        set({ executionMode: 'local' });
        log('Disconnected from target');
      } catch (e) {
        if (closed !== null) {
          unexpectClosing(closed);
          wsOpen = closed;
        }
        set({ targetConnected: wasConnected });
        log(`Disconnect failed: ${errorText(e)}`);
      }
    },

    async targetDeploy() {
      const ip = get().targetIp.trim();
      if (ip === '') return;
      set({ targetDeploying: true });
      try {
        if (!(await get().compile())) {
          log('Deploy failed: compilation errors');
          return;
        }
        let lastFailure = '';
        for (let n = 1; n <= DEPLOY_ATTEMPTS; n++) {
          try {
            const ioMappings = get().ioMappings;
            const reply =
              get().targetKind === 'grpc'
                ? await invoke<DeployResult>('deploy_via_grpc', { addr: grpcAddress(ip), ioMappings })
                : await invoke<DeployResult>('deploy_to_target', { ip, ioMappings });
            if (reply?.success) {
              log(`Deployed ${reply.byte_count} bytes to ${ip}`);
              return;
            }
            lastFailure = String(reply?.message ?? '');
          } catch (e) {
            lastFailure = errorText(e);
          }
          if (n < DEPLOY_ATTEMPTS) {
            log(`Deploy attempt ${n} failed, retrying...`);
            await sleep(DEPLOY_RETRY_STEP_MS * n);
          }
        }
        log(`Deploy failed after ${DEPLOY_ATTEMPTS} attempts: ${lastFailure}`);
      } catch (e) {
        log(`Deploy error: ${errorText(e)}`);
      } finally {
        set({ targetDeploying: false });
      }
    },

    async targetRun() {
      const s = get();
      if (s.targetKind === 'grpc') {
        try {
          await invoke('grpc_start', { addr: grpcAddress(s.targetIp.trim()), cycleMs: s.scanCycleMs });
          // A gRPC runtime sends no state of its own: its reply is the state.
          set({ runtimeState: 'running' });
          log('Remote runtime started (gRPC)');
        } catch (e) {
          log(`gRPC start failed: ${errorText(e)}`);
        }
        return;
      }
      try {
        await invoke('target_start', { cycleMs: s.scanCycleMs });
        log('Remote runtime started');
      } catch (e) {
        log(`Start failed: ${errorText(e)}`);
      }
    },

    async targetStop() {
      const s = get();
      if (s.targetKind === 'grpc') {
        try {
          await invoke('grpc_stop', { addr: grpcAddress(s.targetIp.trim()) });
          set({ runtimeState: 'stopped' });
          log('Remote runtime stopped (gRPC)');
        } catch (e) {
          log(`gRPC stop failed: ${errorText(e)}`);
        }
        return;
      }
      try {
        await invoke('target_stop');
        log('Remote runtime stopped');
      } catch (e) {
        log(`Stop failed: ${errorText(e)}`);
      }
    },

    async targetStep() {
      const s = get();
      if (s.targetKind === 'grpc') {
        await invoke('grpc_step', { addr: grpcAddress(s.targetIp.trim()) }).catch((e) =>
          log(`gRPC step failed: ${errorText(e)}`),
        );
        return;
      }
      await invoke('target_step').catch((e) => log(`Step failed: ${errorText(e)}`));
    },

    async connectScada() {
      const s = get();
      const scadaUrl = s.scadaUrl.trim();
      const ip = s.targetIp.trim();
      if (scadaUrl === '' || ip === '' || !s.targetConnected) return;
      const registration = {
        scada_url: scadaUrl,
        device_name: `ESP32-${ip}`,
        device_url: `ws://${ip}/ws/plc`,
        transport: 'websocket',
        interval_ms: 1000,
      };
      for (let n = 1; n <= SCADA_ATTEMPTS; n++) {
        try {
          const reply = await invoke('register_scada_device', { registration });
          log(`Registered in SCADA: ${JSON.stringify(reply ?? null)}`);
          return;
        } catch (e) {
          if (n < SCADA_ATTEMPTS) {
            log(`SCADA registration attempt ${n} failed, retrying...`);
            await sleep(SCADA_RETRY_STEP_MS * n);
          } else {
            log(`SCADA registration failed after ${SCADA_ATTEMPTS} attempts: ${errorText(e)}`);
          }
        }
      }
    },

    async scanTargets() {
      set({ scanningTargets: true });
      try {
        const found = await invoke<unknown>('scan_mdns_targets');
        const list: DiscoveredTarget[] = Array.isArray(found)
          ? found
              .filter((t) => t && typeof t === 'object' && typeof t.ip === 'string')
              .map((t) => ({ name: String(t.name ?? ''), ip: t.ip, port: Number(t.port) || 0 }))
          : [];
        set({ discoveredTargets: list });
        log(list.length > 0 ? `Found ${list.length} device(s) on network` : 'No devices found on network');
      } catch (e) {
        log(`mDNS scan failed: ${errorText(e)}`);
        set({ discoveredTargets: [] });
      } finally {
        set({ scanningTargets: false });
      }
    },
  };

  /** Forgets every connection and stops a reconnection (tests start from a clean slate). */
  const reset = () => {
    wsOpen = null;
    closings.clear();
    generation++;
    attemptInFlight = null;
  };

  return { actions, onTargetDisconnected, reset };
}
