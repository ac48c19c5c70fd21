// Pieces that the three diagram editors share: palette, help overlay and the refusal of unreadable text.

import { useState } from 'react';

export interface PaletteEntry {
  key: string;
  label: string;
  symbol?: string;
  color: string;
  /** The drag data: its type and the text put under it. */
  dataType: string;
  data: string;
}

export interface PaletteSection {
  heading?: string;
  color?: string;
  entries: PaletteEntry[];
}

/** The palette column: a title, optional filter buttons, then draggable entries. */
export function Palette(props: {
  title?: string;
  filters?: { label: string; test: (e: PaletteEntry) => boolean }[];
  sections: PaletteSection[];
  footer?: React.ReactNode;
}) {
  const [filter, setFilter] = useState(0);
  const test = props.filters?.[filter]?.test ?? (() => true);
  return (
    <div className="diagram-palette" data-testid="diagram-palette">
      {props.title && <div className="diagram-palette-title">{props.title}</div>}
      {props.filters && (
        <div className="diagram-palette-filters">
          {props.filters.map((f, i) => (
            <button key={f.label} className={`palette-filter${i === filter ? ' active' : ''}`} onClick={() => setFilter(i)}>
              {f.label}
            </button>
          ))}
        </div>
      )}
      {props.sections.map((section, si) => {
        const entries = section.entries.filter(test);
        if (entries.length === 0) return null;
        return (
          <div key={section.heading ?? si}>
            {section.heading && (
              <div className="diagram-palette-heading" style={{ color: section.color }}>
                {section.heading}
              </div>
            )}
            {entries.map((e) => (
              <div
                key={e.key}
                className="palette-entry"
                draggable
                data-entry={e.key}
                onDragStart={(ev) => {
                  ev.dataTransfer.setData(e.dataType, e.data);
                  ev.dataTransfer.effectAllowed = 'move';
                }}
              >
                {e.symbol !== undefined ? (
                  <span className="palette-symbol" style={{ color: e.color }}>
                    {e.symbol}
                  </span>
                ) : (
                  <span className="palette-chip" style={{ borderColor: e.color, color: e.color }} />
                )}
                <span>{e.label}</span>
              </div>
            ))}
          </div>
        );
      })}
      {props.footer}
    </div>
  );
}

export function HelpOverlay(props: { rows: [string, string][]; onClose: () => void }) {
  return (
    <div className="diagram-help" role="dialog" aria-label="Keyboard Shortcuts">
      <div className="diagram-help-title">Keyboard Shortcuts</div>
      <table>
        <tbody>
          {props.rows.map(([label, key], i) => (
            <tr key={i}>
              <td>{label}</td>
              <td className="mono">{key}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <button className="io-btn" onClick={props.onClose}>
        Close
      </button>
    </div>
  );
}

/** An unreadable diagram: shown with the reason, never edited, never written. */
export function ReadOnlyDiagram({ kind, reason, text }: { kind: string; reason: string; text: string }) {
  return (
    <div className="diagram-readonly" data-testid="diagram-readonly">
      <div className="diagram-readonly-reason">
        This {kind} file cannot be opened for editing ({reason}). It is shown read-only and is left unchanged.
      </div>
      <pre className="mono">{text}</pre>
    </div>
  );
}
