import { useState } from 'react';
import { useIdeStore } from '../store/ideStore';
import type { IoMapping } from '../store/types';
import { BLANK_MAPPING, GPIO_PINS, IO_DRIVERS, addressPlaceholder, driverLabel, pinLabel } from './io';

const RED = '#e55';
const muted = 'var(--text-muted)';

function MappingEditor(props: { draft: IoMapping; variables: string[]; editing: boolean; onChange: (m: IoMapping) => void; onSave: () => void; onCancel: () => void }) {
  const { draft, onChange } = props;
  const set = (patch: Partial<IoMapping>) => onChange({ ...draft, ...patch });
  const savable = draft.variable !== '' && draft.address.trim() !== '';
  return (
    <div data-testid="mapping-editor" style={{ border: '1px solid var(--accent)', borderRadius: 4, padding: 8, margin: '0 12px 8px', display: 'flex', flexDirection: 'column', gap: 6 }}>
      <div style={{ display: 'flex', gap: 4 }}>
        <select aria-label="Variable" style={{ flex: 1, minWidth: 0 }} value={draft.variable} disabled={props.editing} onChange={(e) => set({ variable: e.target.value })}>
          <option value="">Variable...</option>
          {props.variables.map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>
        <select aria-label="Direction" value={draft.direction} onChange={(e) => set({ direction: e.target.value })}>
          <option value="output">OUT</option>
          <option value="input">IN</option>
        </select>
      </div>
      <div style={{ display: 'flex', gap: 4 }}>
        <select aria-label="Driver" value={draft.driver_id} onChange={(e) => set({ driver_id: e.target.value, address: '' })}>
          {IO_DRIVERS.map((d) => (
            <option key={d.id} value={d.id}>
              {d.label}
            </option>
          ))}
        </select>
        {draft.driver_id === 'gpio' ? (
          <select
            aria-label="Pin"
            style={{ flex: 1, minWidth: 0 }}
            value={draft.address}
            onChange={(e) => set({ address: e.target.value, protocol_address: e.target.value === '' ? draft.protocol_address : `GPIO${e.target.value}` })}
          >
            <option value="">Pin...</option>
            {GPIO_PINS.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        ) : (
          <input
            aria-label="Address"
            style={{ flex: 1, minWidth: 0 }}
            placeholder={addressPlaceholder(draft.driver_id)}
            value={draft.address}
            onChange={(e) => set({ address: e.target.value, protocol_address: e.target.value })}
          />
        )}
      </div>
      <div style={{ display: 'flex', gap: 4 }}>
        <button className="io-btn" style={{ color: 'var(--accent)' }} disabled={!savable} onClick={props.onSave}>
          Save
        </button>
        <button className="io-btn" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

export function IoMappingPanel() {
  const compiled = useIdeStore((s) => s.compiledVariables);
  const mappings = useIdeStore((s) => s.ioMappings);
  const autoMapGpio = useIdeStore((s) => s.autoMapGpio);
  const addIoMapping = useIdeStore((s) => s.addIoMapping);
  const updateIoMapping = useIdeStore((s) => s.updateIoMapping);
  const removeIoMapping = useIdeStore((s) => s.removeIoMapping);
  const clearIoMappings = useIdeStore((s) => s.clearIoMappings);
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState<number | null>(null);
  const [draft, setDraft] = useState<IoMapping>({ ...BLANK_MAPPING });

  if (compiled.length === 0) {
    return <div className="panel-note">Build a program to see available variables for mapping.</div>;
  }
  const mapped = new Set(mappings.map((m) => m.variable));
  const unmapped = compiled.map((v) => v.name).filter((n) => !mapped.has(n));
  const known = new Set(compiled.map((v) => v.name));

  const openNew = (variable = '') => {
    setIndex(null);
    setDraft({ ...BLANK_MAPPING, variable });
    setOpen(true);
  };
  const save = () => {
    // A blank address would deploy as channel 0.
    const address = draft.address.trim();
    if (draft.variable === '' || address === '') return;
    const m = { ...draft, address, protocol_address: draft.driver_id === 'gpio' ? `GPIO${address}` : address };
    if (index === null) addIoMapping(m);
    else updateIoMapping(index, m);
    setOpen(false);
  };

  return (
    <div data-testid="io-mapping-panel" style={{ paddingTop: 8, fontSize: 12 }}>
      <div style={{ display: 'flex', gap: 4, padding: '0 12px 8px' }}>
        <button className="io-btn" title="Auto-map relay0-5, buzzer, red/green/blue to GPIO" onClick={autoMapGpio}>
          Auto-Map
        </button>
        <button className="io-btn" title="Add mapping manually" onClick={() => openNew()}>
          + Map
        </button>
        {mappings.length > 0 && (
          <button className="io-btn" style={{ color: RED }} onClick={clearIoMappings}>
            Clear
          </button>
        )}
      </div>
      {open && (
        <MappingEditor
          draft={draft}
          variables={index === null ? unmapped : [draft.variable]}
          editing={index !== null}
          onChange={setDraft}
          onSave={save}
          onCancel={() => setOpen(false)}
        />
      )}
      {mappings.map((m, i) => {
        const stale = !known.has(m.variable);
        const target = m.driver_id === 'gpio' ? pinLabel(m.address) : `${driverLabel(m.driver_id)}:${m.address}`;
        return (
          <div key={`${m.variable}-${i}`} className="mapping-row" data-variable={m.variable} style={{ display: 'flex', alignItems: 'center', gap: 6, padding: '2px 12px', opacity: stale ? 0.5 : 1 }}>
            <span style={{ color: m.direction === 'input' ? '#10b981' : '#3b82f6', fontSize: 9, fontWeight: 700, width: 24 }}>
              {m.direction === 'input' ? 'IN' : 'OUT'}
            </span>
            <span className="mono" title={stale ? `${m.variable} — variable no longer exists` : m.variable} style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
              {m.variable}
              {stale && <span style={{ color: 'var(--danger)' }}> !</span>}
            </span>
            <span className="mapping-target" style={{ color: muted }}>{target}</span>
            <button title="Edit mapping" onClick={() => { setIndex(i); setDraft({ ...m }); setOpen(true); }}>
              ✎
            </button>
            <button title="Remove mapping" style={{ color: RED }} onClick={() => removeIoMapping(i)}>
              ✕
            </button>
          </div>
        );
      })}
      {unmapped.length > 0 && !open && (
        <div style={{ padding: '8px 12px' }}>
          <div style={{ color: muted, marginBottom: 4 }}>Unmapped ({unmapped.length})</div>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4 }}>
            {unmapped.map((n) => (
              <button key={n} className="io-btn mono" title={`Map ${n} to I/O`} onClick={() => openNew(n)}>
                {n}
              </button>
            ))}
          </div>
        </div>
      )}
      <div style={{ color: muted, padding: '4px 12px' }} data-testid="mapping-footer">
        {mappings.length}/{compiled.length} mapped
      </div>
    </div>
  );
}
