import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

let connectReply: () => Promise<unknown> = async () => null;
vi.mock('../bridge', () => ({
  invoke: vi.fn(async (cmd: string) => (cmd === 'target_connect' ? connectReply() : null)),
  listen: vi.fn(async () => () => undefined),
}));

import { initialState, resetRemoteTargetState, useIdeStore } from '../store/ideStore';
import { TargetPanel } from './TargetPanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const button = (label: string) =>
  [...host.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const labels = () => [...host.querySelectorAll('button')].map((b) => b.textContent);
const state = (s: Partial<ReturnType<typeof useIdeStore.getState>>) => act(() => useIdeStore.setState(s));

beforeEach(async () => {
  useIdeStore.setState({ ...initialState });
  resetRemoteTargetState();
  connectReply = async () => null;
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(() => root.render(<TargetPanel />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe('target panel', () => {
  it('a blank address disables Connect but not Scan Network', async () => {
    await state({ targetIp: '   ' });
    expect(button('Connect')!.disabled).toBe(true);
    expect(button('Scan Network')!.disabled).toBe(false);
  });

  it('offers discovered runtimes by name and address, presets only when none were found and no scan runs', async () => {
    expect(labels()).toContain('192.168.1.100');
    await state({ scanningTargets: true });
    expect(labels()).not.toContain('192.168.1.100');
    expect(button('Scanning...')!.disabled).toBe(true);
    await state({
      scanningTargets: false,
      discoveredTargets: [
        { name: 'plc-7._brannox-runtime._tcp.local.', ip: '10.0.0.7', port: 80 },
        { name: 'nodot', ip: 'fe80::1', port: 80 },
        { name: '<img src=x onerror=alert(1)>.local.', ip: '10.0.0.8', port: 80 },
        { name: 'n'.repeat(255), ip: '10.0.0.9', port: 80 },
      ],
    });
    expect(labels()).toEqual(
      expect.arrayContaining(['plc-7 (10.0.0.7)', 'nodot (fe80::1)', '<img src=x onerror=alert(1)> (10.0.0.8)', `${'n'.repeat(255)} (10.0.0.9)`]),
    );
    // Names are text, never markup.
    expect(host.querySelector('img')).toBeNull();
    expect(labels()).not.toContain('192.168.1.100');
    await act(() => button('nodot (fe80::1)')!.click());
    expect(useIdeStore.getState().targetIp).toBe('[fe80::1]');
  });

  it('Build & Deploy needs remote mode, a connection and no deploy running; Register needs a connection and a URL', async () => {
    await state({ targetIp: '10.0.0.5', targetConnected: true, executionMode: 'local' });
    expect(button('Build & Deploy')!.disabled).toBe(true);
    await state({ executionMode: 'remote' });
    expect(button('Build & Deploy')!.disabled).toBe(false);
    await state({ targetDeploying: true });
    expect(button('Deploying...')!.disabled).toBe(true);
    expect(button('Register in SCADA')!.disabled).toBe(false);
    expect(host.textContent).toContain('Device: ESP32-10.0.0.5 | Transport: websocket');
    await state({ scadaUrl: '  ' });
    expect(button('Register in SCADA')!.disabled).toBe(true);
    await state({ scadaUrl: 'http://127.0.0.1:3000', targetConnected: false });
    expect(button('Register in SCADA')!.disabled).toBe(true);
    expect(host.textContent).not.toContain('Device: ESP32');
  });

  it('Connect reads Connecting... until the reply, whatever it is, and the kind switch keeps the connection', async () => {
    let fail!: (e: string) => void;
    connectReply = () => new Promise((_r, reject) => (fail = reject));
    await state({ targetIp: '10.0.0.5' });
    await act(async () => button('Connect')!.click());
    expect(button('Connecting...')!.disabled).toBe(true);
    await act(async () => fail('WebSocket connection failed: refused'));
    expect(button('Connect')!.disabled).toBe(false);
    expect(useIdeStore.getState().log.at(-1)?.message).toBe('Connection failed: WebSocket connection failed: refused');
    await state({ targetConnected: true });
    await act(() => button('Linux (gRPC)')!.click());
    expect(button('Linux (gRPC)')!.className).toContain('active');
    expect(useIdeStore.getState().targetConnected).toBe(true);
    expect(button('Disconnect')).toBeDefined();
  });
});
