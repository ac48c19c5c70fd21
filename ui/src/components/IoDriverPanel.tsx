import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { useIdeStore } from '../store/ideStore';
import { IO_DRIVERS, MODBUS_PRESETS, finiteNumber, wholeInRange } from './io';

interface IoStatus {
  connected: boolean;
  protocol: string;
  host: string;
  port: number;
  unit_id: number;
  error?: string | null;
}

interface IoTestResult {
  success: boolean;
  address: number;
  value: unknown;
  error?: string | null;
}

const DRIVERS = IO_DRIVERS.filter((d) => d.defaultPort !== null);

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

const valueText = (v: unknown) => (v === null || v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v));

export function IoDriverPanel() {
  const addLog = useIdeStore((s) => s.addLog);
  const [protocol, setProtocol] = useState('modbus');
  const [host, setHost] = useState('127.0.0.1');
  const [port, setPort] = useState('502');
  const [unitId, setUnitId] = useState('1');
  const [endpoint, setEndpoint] = useState('');
  const [rack, setRack] = useState('0');
  const [slot, setSlot] = useState('1');
  const [topicPrefix, setTopicPrefix] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [status, setStatus] = useState<IoStatus | null>(null);
  const [testAddress, setTestAddress] = useState('0');
  const [testValue, setTestValue] = useState('0');
  const [testResult, setTestResult] = useState<IoTestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const connected = !!status?.connected;
  const P = protocol.toUpperCase();

  // The driver lives in the back end beyond this panel: ask what it holds whenever the panel is shown.
  useEffect(() => {
    let alive = true;
    invoke<IoStatus>('get_io_status')
      .then((s) => {
        if (!alive || !s || typeof s !== 'object') return;
        setStatus(s);
        if (s.connected) {
          if (DRIVERS.some((d) => d.id === s.protocol)) setProtocol(s.protocol);
          if (s.host) setHost(s.host);
          if (s.port) setPort(String(s.port));
          if (typeof s.unit_id === 'number') setUnitId(String(s.unit_id));
        }
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  const portNumber = wholeInRange(port, 1, 65535);
  const unitNumber = wholeInRange(unitId, 0, 255);
  const rackNumber = wholeInRange(rack, 0, 15);
  const slotNumber = wholeInRange(slot, 0, 15);
  // Fields of other protocols are sent with what they hold, or their defaults when emptied.
  const settingsValid =
    host.trim() !== '' &&
    portNumber !== null &&
    (protocol !== 'modbus' || unitNumber !== null) &&
    (protocol !== 's7' || (rackNumber !== null && slotNumber !== null));
  const addressNumber = wholeInRange(testAddress, 0, 65535);
  const writeNumber = finiteNumber(testValue);

  const connect = async () => {
    if (!settingsValid) return;
    setConnecting(true);
    try {
      const reply = await invoke<IoStatus>('configure_io_driver', {
        config: {
          protocol,
          host: host.trim(),
          port: portNumber,
          unit_id: unitNumber ?? 1,
          opcua_endpoint_url: endpoint,
          s7_rack: rackNumber ?? 0,
          s7_slot: slotNumber ?? 1,
          mqtt_topic_prefix: topicPrefix,
        },
      });
      setStatus(reply);
      if (reply?.connected) addLog('system', `${P} connected to ${host.trim()}:${portNumber}`);
      else if (reply?.error) addLog('system', `${P} connection failed: ${reply.error}`);
    } catch (e) {
      addLog('system', `${P} error: ${errorText(e)}`);
    } finally {
      setConnecting(false);
    }
  };

  const disconnect = async () => {
    try {
      await invoke('disconnect_io_driver');
      setStatus({ connected: false, protocol, host: '', port: 0, unit_id: 0, error: null });
      addLog('system', `${P} disconnected`);
    } catch (e) {
      addLog('system', `Disconnect error: ${errorText(e)}`);
    }
  };

  const read = async () => {
    if (addressNumber === null) return;
    setTesting(true);
    try {
      const r = await invoke<IoTestResult>('io_test_read', { address: addressNumber });
      setTestResult(r);
      addLog('out', `Read addr[${addressNumber}] = ${valueText(r?.value)}`);
    } catch (e) {
      addLog('system', `Read test error: ${errorText(e)}`);
    } finally {
      setTesting(false);
    }
  };

  const write = async () => {
    if (addressNumber === null || writeNumber === null) return;
    setTesting(true);
    try {
      const r = await invoke<IoTestResult>('io_test_write', { address: addressNumber, value: writeNumber });
      setTestResult(r);
      if (r?.success) addLog('in', `Wrote ${testValue.trim()} → addr[${addressNumber}]`);
      else addLog('system', `Write failed: ${r?.error ?? ''}`);
    } catch (e) {
      addLog('system', `Write test error: ${errorText(e)}`);
    } finally {
      setTesting(false);
    }
  };

  const field = (label: string, input: React.ReactNode) => (
    <div className="io-section">
      <div className="io-label">{label}</div>
      {input}
    </div>
  );
  const full = { width: '100%' };

  return (
    <div data-testid="io-driver-panel" style={{ paddingTop: 8 }}>
      {field(
        'Protocol',
        <select
          aria-label="Protocol"
          style={full}
          value={protocol}
          disabled={connected}
          onChange={(e) => {
            const d = DRIVERS.find((x) => x.id === e.target.value);
            if (!d) return;
            setProtocol(d.id);
            setPort(String(d.defaultPort));
          }}
        >
          {DRIVERS.map((d) => (
            <option key={d.id} value={d.id}>
              {d.label}
            </option>
          ))}
        </select>,
      )}
      {protocol === 'modbus' && !connected &&
        field(
          'Quick Preset',
          <div style={{ display: 'flex', gap: 4, flexWrap: 'wrap' }}>
            {MODBUS_PRESETS.map((p) => (
              <button
                key={p.label}
                className="io-btn"
                onClick={() => {
                  setHost(p.host);
                  setPort(String(p.port));
                  setUnitId(String(p.unitId));
                }}
              >
                {p.label}
              </button>
            ))}
          </div>,
        )}
      {field(
        'Host',
        <input aria-label="Host" style={full} placeholder="127.0.0.1" value={host} disabled={connected} onChange={(e) => setHost(e.target.value)} />,
      )}
      <div className="io-section" style={{ display: 'flex', gap: 8 }}>
        <div style={{ flex: 1 }}>
          <div className="io-label">Port</div>
          <input aria-label="Port" type="number" min={1} max={65535} style={full} value={port} disabled={connected} onChange={(e) => setPort(e.target.value)} />
        </div>
        {protocol === 'modbus' && (
          <div style={{ flex: 1 }}>
            <div className="io-label">Unit ID</div>
            <input aria-label="Unit ID" type="number" min={0} max={255} style={full} value={unitId} disabled={connected} onChange={(e) => setUnitId(e.target.value)} />
          </div>
        )}
      </div>
      {protocol === 'opcua' &&
        field(
          'Endpoint URL (leave blank for default)',
          <input
            aria-label="Endpoint URL"
            style={full}
            placeholder={`opc.tcp://${host}:${port}/`}
            value={endpoint}
            disabled={connected}
            onChange={(e) => setEndpoint(e.target.value)}
          />,
        )}
      {protocol === 's7' && (
        <div className="io-section" style={{ display: 'flex', gap: 8 }}>
          <div style={{ flex: 1 }}>
            <div className="io-label">Rack</div>
            <input aria-label="Rack" type="number" min={0} max={15} style={full} value={rack} disabled={connected} onChange={(e) => setRack(e.target.value)} />
          </div>
          <div style={{ flex: 1 }}>
            <div className="io-label">Slot</div>
            <input aria-label="Slot" type="number" min={0} max={15} style={full} value={slot} disabled={connected} onChange={(e) => setSlot(e.target.value)} />
          </div>
        </div>
      )}
      {protocol === 'mqtt' &&
        field(
          'Topic Prefix',
          <input aria-label="Topic Prefix" style={full} placeholder="plc" value={topicPrefix} disabled={connected} onChange={(e) => setTopicPrefix(e.target.value)} />,
        )}
      <div className="io-section" style={{ display: 'flex', alignItems: 'center', gap: 6 }} data-testid="io-status">
        <span
          style={{
            width: 8,
            height: 8,
            borderRadius: '50%',
            background: connected ? 'var(--accent)' : 'var(--text-muted)',
            boxShadow: connected ? '0 0 6px var(--accent)' : undefined,
          }}
        />
        {connected ? (
          <span style={{ color: 'var(--accent)' }}>
            Connected {status!.host}:{status!.port}
          </span>
        ) : (
          <span style={{ color: 'var(--text-muted)' }}>Disconnected</span>
        )}
      </div>
      {status?.error && (
        <div className="io-section" style={{ color: 'var(--danger)', wordBreak: 'break-word' }} data-testid="io-error">
          {status.error}
        </div>
      )}
      <div className="io-section">
        {connecting ? (
          <button className="toolbar-btn primary" style={full} disabled>
            Connecting...
          </button>
        ) : connected ? (
          <button className="toolbar-btn danger" style={full} onClick={() => void disconnect()}>
            Disconnect
          </button>
        ) : (
          <button className="toolbar-btn primary" style={full} disabled={!settingsValid} onClick={() => void connect()}>
            Connect
          </button>
        )}
      </div>
      {connected && (
        <div className="io-section" data-testid="register-test">
          <div className="io-label">Register Test</div>
          <div style={{ display: 'flex', gap: 4, marginBottom: 4 }}>
            <input aria-label="Address" type="number" min={0} max={65535} placeholder="Address/Offset" style={{ flex: 1, minWidth: 0 }} value={testAddress} onChange={(e) => setTestAddress(e.target.value)} />
            <button className="io-btn" disabled={testing || addressNumber === null} onClick={() => void read()}>
              Read
            </button>
          </div>
          <div style={{ display: 'flex', gap: 4, marginBottom: 4 }}>
            <input aria-label="Value" type="number" placeholder="Value" style={{ flex: 1, minWidth: 0 }} value={testValue} onChange={(e) => setTestValue(e.target.value)} />
            <button className="io-btn" disabled={testing || addressNumber === null || writeNumber === null} onClick={() => void write()}>
              Write
            </button>
          </div>
          {testResult && (
            <div data-testid="io-test-result" style={{ color: testResult.success ? 'var(--accent)' : 'var(--danger)', wordBreak: 'break-word' }}>
              {testResult.success ? `Result: ${valueText(testResult.value)}` : `Error: ${testResult.error ?? ''}`}
            </div>
          )}
          {testing && <div style={{ color: 'var(--text-muted)' }}>Testing...</div>}
        </div>
      )}
    </div>
  );
}
