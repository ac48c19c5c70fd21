import { useState } from 'react';
import { discoveredLabel, urlHost } from '../store/remoteTarget';
import { useIdeStore } from '../store/ideStore';

export const TARGET_IP_PRESETS = ['192.168.1.100', '192.168.0.100', '10.0.0.1'];

function Toggle<T extends string>({ options, value, onChoose }: {
  options: [T, string][];
  value: T;
  onChoose: (v: T) => void;
}) {
  return (
    <div className="toggle-group">
      {options.map(([v, label]) => (
        <button key={v} className={`toggle-group-btn${v === value ? ' active' : ''}`} onClick={() => onChoose(v)}>
          {label}
        </button>
      ))}
    </div>
  );
}

export function TargetPanel() {
  const executionMode = useIdeStore((s) => s.executionMode);
  const targetKind = useIdeStore((s) => s.targetKind);
  const targetIp = useIdeStore((s) => s.targetIp);
  const connected = useIdeStore((s) => s.targetConnected);
  const deploying = useIdeStore((s) => s.targetDeploying);
  const scanning = useIdeStore((s) => s.scanningTargets);
  const discovered = useIdeStore((s) => s.discoveredTargets);
  const scadaUrl = useIdeStore((s) => s.scadaUrl);
  const a = useIdeStore.getState();
  const [connecting, setConnecting] = useState(false);

  const onConnect = async () => {
    setConnecting(true);
    try {
      if (useIdeStore.getState().targetConnected) await a.targetDisconnect();
      else await a.targetConnect();
    } finally {
      setConnecting(false);
    }
  };

  const connectLabel = connecting ? 'Connecting...' : connected ? 'Disconnect' : 'Connect';
  const deployEnabled = executionMode === 'remote' && connected && !deploying;

  return (
    <div className="target-panel" data-testid="target-panel">
      <div className="io-section">
        <div className="io-label">Execution Mode</div>
        <Toggle
          options={[
            ['local', 'Local'],
            ['remote', 'Remote'],
          ]}
          value={executionMode === 'remote' ? 'remote' : 'local'}
          onChoose={(m) => a.setExecutionMode(m)}
        />
      </div>

      <div className="io-section">
        <div className="io-label">Target Device</div>
        <Toggle
          options={[
            ['websocket', 'ESP32 (WS)'],
            ['grpc', 'Linux (gRPC)'],
          ]}
          value={targetKind}
          onChoose={(k) => a.setTargetKind(k)}
        />
        <div style={{ display: 'flex', gap: 6, alignItems: 'center', marginTop: 6 }}>
          <input
            className="io-input"
            aria-label="Target address"
            placeholder="192.168.1.100"
            value={targetIp}
            disabled={connected}
            onChange={(e) => a.setTargetIp(e.target.value)}
          />
          <span
            className="target-lamp"
            data-testid="target-lamp"
            style={{ background: connected ? 'var(--accent)' : 'var(--text-muted)' }}
          />
        </div>
        <button className="io-btn" style={{ marginTop: 6 }} disabled={scanning || connected} onClick={() => void a.scanTargets()}>
          {scanning ? 'Scanning...' : 'Scan Network'}
        </button>
        {!connected && discovered.length > 0 && (
          <div className="target-choices" data-testid="discovered-targets">
            {discovered.map((t, i) => (
              <button key={i} className="io-btn" title={t.name} onClick={() => a.setTargetIp(urlHost(t.ip))}>
                {discoveredLabel(t)}
              </button>
            ))}
          </div>
        )}
        {!connected && !scanning && discovered.length === 0 && (
          <div className="target-choices">
            {TARGET_IP_PRESETS.map((ip) => (
              <button key={ip} className="io-btn" onClick={() => a.setTargetIp(ip)}>
                {ip}
              </button>
            ))}
          </div>
        )}
        <button
          className="target-wide-btn"
          style={{ marginTop: 8, background: connected && !connecting ? 'var(--danger)' : 'var(--accent)' }}
          disabled={connecting || targetIp.trim() === ''}
          onClick={() => void onConnect()}
        >
          {connectLabel}
        </button>
      </div>

      <div className="io-section">
        <div className="io-label">Deploy Program</div>
        <button
          className="target-wide-btn"
          style={{ background: connected ? 'var(--accent)' : 'var(--border)' }}
          disabled={!deployEnabled}
          onClick={() => void a.targetDeploy()}
        >
          {deploying ? 'Deploying...' : 'Build & Deploy'}
        </button>
      </div>

      <div className="io-section">
        <div className="io-label">Connect to SCADA</div>
        <input
          className="io-input"
          aria-label="SCADA URL"
          style={{ width: '100%' }}
          placeholder="http://localhost:3000"
          value={scadaUrl}
          onChange={(e) => a.setScadaUrl(e.target.value)}
        />
        <button
          className="target-wide-btn"
          style={{ marginTop: 6, background: '#7c3aed' }}
          disabled={!connected || scadaUrl.trim() === ''}
          onClick={() => void a.connectScada()}
        >
          Register in SCADA
        </button>
        {connected && scadaUrl !== '' && (
          <div style={{ color: 'var(--text-muted)', fontSize: 11, marginTop: 4 }}>
            Device: ESP32-{targetIp} | Transport: websocket
          </div>
        )}
      </div>
    </div>
  );
}
