// The ladder editor: rungs of paths between two power rails, driven from the keyboard with a cell cursor.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { isTextTarget } from '../canvas/graph';
import { Palette, ReadOnlyDiagram, type PaletteSection } from '../canvas/parts';
import { useWriteBack } from '../canvas/useWriteBack';
import { type LdDocument, type LdElement, LD_PALETTE, findLdPaletteEntry, isCoil, isContact, makeLdElement } from './document';
import {
  type LdCursor,
  addPath,
  addRung,
  cellElement,
  clampCursor,
  constantPins,
  deleteAtCursor,
  elementAt,
  insertElement,
  ldColumnCount,
  moveCursor,
  nameFieldOf,
  outputOf,
  readLdText,
  updateElementAt,
} from './grid';

const DROP_TYPE = 'application/ld-element';
const WRITE_DELAY_MS = 200;
const CELL_W = 110;
const FB_W = 220;
const CELL_H = 48;
const ROW_H = CELL_H + 10;

const CATEGORY_COLORS: Record<string, string> = {
  contact: '#10b981',
  coil: '#3b82f6',
  timer: '#f59e0b',
  counter: '#a855f7',
  function: '#6c7086',
};

const FILTERS = [
  { label: 'All', category: null },
  { label: 'Contacts', category: 'contact' },
  { label: 'Coils', category: 'coil' },
  { label: 'Timers', category: 'timer' },
  { label: 'Counters', category: 'counter' },
  { label: 'Functions', category: 'function' },
].map((f) => ({ label: f.label, test: (e: { key: string }) => f.category === null || e.key.startsWith(`${f.category}:`) }));

const SECTIONS: PaletteSection[] = [
  {
    entries: LD_PALETTE.map((p) => ({
      key: `${p.category}:${p.type}:${p.blockType ?? ''}`,
      label: p.label,
      symbol: p.symbol,
      color: CATEGORY_COLORS[p.category],
      dataType: DROP_TYPE,
      data: JSON.stringify({ elementType: p.type, blockType: p.blockType }),
    })),
  },
];

const KEY_ELEMENTS: Record<string, [string, string?]> = {
  F5: ['contact_no'],
  F6: ['contact_nc'],
  F7: ['contact_re'],
  F8: ['coil'],
  F9: ['coil_set'],
  F10: ['coil_reset'],
  F11: ['fb_block', 'TON'],
};

function Symbol({ e }: { e: LdElement }) {
  const stroke = 'var(--text)';
  if (isContact(e.type)) {
    return (
      <svg width={60} height={24} viewBox="0 0 60 24" className="ld-symbol">
        <line x1={0} y1={12} x2={22} y2={12} stroke={stroke} strokeWidth={2} />
        <line x1={22} y1={2} x2={22} y2={22} stroke={stroke} strokeWidth={2} />
        <line x1={38} y1={2} x2={38} y2={22} stroke={stroke} strokeWidth={2} />
        <line x1={38} y1={12} x2={60} y2={12} stroke={stroke} strokeWidth={2} />
        {e.type === 'contact_nc' && <line x1={20} y1={22} x2={40} y2={2} stroke={stroke} strokeWidth={1.5} />}
        {(e.type === 'contact_re' || e.type === 'contact_fe') && (
          <text x={30} y={16} textAnchor="middle" fontSize={10} fill={stroke}>
            {e.type === 'contact_re' ? 'P' : 'N'}
          </text>
        )}
      </svg>
    );
  }
  if (isCoil(e.type)) {
    const letter = { coil_set: 'S', coil_reset: 'R', coil_toggle: 'T' }[e.type] ?? '';
    return (
      <svg width={60} height={24} viewBox="0 0 60 24" className="ld-symbol">
        <line x1={0} y1={12} x2={19} y2={12} stroke={stroke} strokeWidth={2} />
        <circle cx={30} cy={12} r={10} fill="none" stroke="var(--accent)" strokeWidth={2} />
        <line x1={41} y1={12} x2={60} y2={12} stroke={stroke} strokeWidth={2} />
        {letter && (
          <text x={30} y={16} textAnchor="middle" fontSize={10} fill="var(--accent)">
            {letter}
          </text>
        )}
      </svg>
    );
  }
  return (
    <div className="ld-fb-box">
      <b>{e.blockType || 'TON'}</b>
      <span>instance</span>
    </div>
  );
}

function labelOf(e: LdElement): string {
  return e.variable || e.instanceName || findLdPaletteEntry(e.type, e.blockType)?.symbol || '—';
}

function NameField(props: { initial: string; onText: (t: string) => void; onDone: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(props.initial);
  useLayoutEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <input
      ref={ref}
      className="ld-name-field"
      aria-label="Element name"
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        props.onText(e.target.value);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onDone();
        }
      }}
      onBlur={props.onDone}
    />
  );
}

export function LadderEditor(props: { fileId: string; value: string; onChange: (text: string) => void }) {
  const [initial] = useState(() => readLdText(props.value));
  const [program, setProgram] = useState<LdDocument | null>(initial.ok ? initial.doc : null);
  const [reason, setReason] = useState<string | null>(initial.ok ? null : initial.reason);
  const [cursor, setCursor] = useState<LdCursor | null>(null);
  const [editing, setEditing] = useState(false);
  const grid = useRef<HTMLDivElement>(null);
  const programRef = useRef(program);
  programRef.current = program;
  const written = useRef<string | null>(null);
  const { schedule } = useWriteBack(props.fileId, props.onChange, WRITE_DELAY_MS);

  // A text that changes under the editor (the file replaced) is read again; the editor's own writes
  // come back unchanged and are skipped.
  const value = props.value;
  const firstValue = useRef(value);
  useEffect(() => {
    if (value === firstValue.current || value === written.current) return;
    firstValue.current = '';
    const r = readLdText(value);
    if (r.ok) {
      setProgram(r.doc);
      setReason(null);
      setCursor((c) => clampCursor(r.doc, c));
      setEditing(false);
    } else {
      setReason(r.reason);
    }
  }, [value]);

  const apply = useCallback(
    (doc: LdDocument, next: LdCursor | null) => {
      setProgram(doc);
      programRef.current = doc;
      setCursor(next);
      schedule(() => {
        const text = JSON.stringify(programRef.current, null, 2);
        written.current = text;
        return text;
      });
    },
    [schedule],
  );

  useEffect(() => {
    grid.current?.focus();
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    const doc = programRef.current;
    if (!doc || editing || isTextTarget(e.target)) return;
    const ctrl = e.ctrlKey || e.metaKey;
    let handled = true;
    if (e.key === 'Enter' && ctrl && e.shiftKey) {
      const r = addPath(doc, cursor);
      if (r) apply(r.doc, r.cursor);
    } else if (e.key === 'Enter' && ctrl) {
      const r = addRung(doc, cursor);
      apply(r.doc, r.cursor);
    } else if (e.key.startsWith('Arrow')) {
      setCursor(moveCursor(doc, cursor, e.key));
    } else if (e.key === 'Enter') {
      if (elementAt(doc, cursor)) setEditing(true);
    } else if (e.key === 'Escape') {
      setCursor(null);
    } else if (e.key === 'Delete' || e.key === 'Backspace') {
      const r = deleteAtCursor(doc, cursor);
      if (r.doc !== doc) apply(r.doc, r.cursor);
    } else if (Object.hasOwn(KEY_ELEMENTS, e.key)) {
      const [type, blockType] = KEY_ELEMENTS[e.key];
      const r = insertElement(doc, cursor, makeLdElement(type, blockType ? { blockType } : {}));
      apply(r.doc, r.cursor);
    } else handled = false;
    if (handled) e.preventDefault();
  };

  const onDrop = (e: React.DragEvent) => {
    e.preventDefault();
    const doc = programRef.current;
    if (!doc) return;
    let dropped: { elementType?: unknown; blockType?: unknown };
    try {
      dropped = JSON.parse(e.dataTransfer.getData(DROP_TYPE));
    } catch {
      return;
    }
    const type = dropped?.elementType;
    const blockType = typeof dropped?.blockType === 'string' ? dropped.blockType : undefined;
    if (typeof type !== 'string' || !findLdPaletteEntry(type, blockType)) return;
    const r = insertElement(doc, cursor, makeLdElement(type, blockType ? { blockType } : {}), true);
    apply(r.doc, r.cursor);
    grid.current?.focus();
  };

  const palette = useMemo(() => <Palette title="LADDER" filters={FILTERS} sections={SECTIONS} />, []);

  if (reason !== null || !program) return <ReadOnlyDiagram kind="LD" reason={reason ?? 'unreadable'} text={props.value} />;

  const rungCount = program.rungs.length;
  const editElement = (patch: Partial<LdElement>) => {
    const doc = programRef.current;
    if (doc && cursor) apply(updateElementAt(doc, cursor, patch), cursor);
  };

  const cell = (r: number, p: number, c: number, width: number) => {
    const rung = program.rungs[r];
    const path = rung.paths[p];
    const e = cellElement(rung, path, c);
    const here = !!cursor && cursor.rung === r && cursor.path === p && cursor.col === c;
    const name = e ? nameFieldOf(e) : 'variable';
    return (
      <div
        key={c}
        className={`ld-cell${here ? ' cursor' : ''}${e ? '' : ' empty'}`}
        data-cell={`${r}:${p}:${c}`}
        style={{ width, height: CELL_H }}
        onClick={() => setCursor({ rung: r, path: p, col: c })}
        onDoubleClick={() => {
          if (!e) return;
          setCursor({ rung: r, path: p, col: c });
          setEditing(true);
        }}
      >
        {!e ? (
          here && <span className="ld-plus">+</span>
        ) : (
          <div className="ld-element" data-type={e.type}>
            <div className="ld-element-body">
              <Symbol e={e} />
              {constantPins(e).length > 0 && (
                <div className="ld-constants">
                  {constantPins(e).map((pin) => (
                    <label key={pin}>
                      {pin}
                      <input
                        aria-label={`${pin} value`}
                        value={e.pinValues?.[pin] ?? ''}
                        onClick={(ev) => ev.stopPropagation()}
                        onChange={(ev) => {
                          const doc = programRef.current;
                          const at = { rung: r, path: p, col: c };
                          if (doc) apply(updateElementAt(doc, at, { pinValues: { ...(e.pinValues ?? {}), [pin]: ev.target.value } }), cursor);
                        }}
                      />
                    </label>
                  ))}
                </div>
              )}
            </div>
            {here && editing ? (
              <NameField
                initial={(name === 'instanceName' ? e.instanceName : e.variable) ?? ''}
                onText={(t) => editElement({ [name]: t })}
                onDone={() => {
                  setEditing(false);
                  grid.current?.focus();
                }}
              />
            ) : (
              <span className="ld-label" style={isCoil(e.type) ? { color: 'var(--accent)' } : undefined}>
                {labelOf(e)}
              </span>
            )}
          </div>
        )}
      </div>
    );
  };

  return (
    <div className="diagram-editor" data-testid="ld-editor">
      {palette}
      <div className="ld-main">
        <div className="ld-bar">
          <span>{program.programName}</span>
          <span>|</span>
          <span>
            {rungCount} rung{rungCount === 1 ? '' : 's'}
          </span>
          {cursor && (
            <>
              <span>|</span>
              <span data-testid="ld-position">
                R{cursor.rung + 1}:P{cursor.path + 1}:C{cursor.col + 1}
              </span>
            </>
          )}
          <span className="ld-hint">F5-NO F6-NC F7-RE F8-Coil F9-Set F10-Reset F11-FB</span>
        </div>
        <div
          ref={grid}
          className="ld-grid"
          tabIndex={0}
          data-testid="ld-grid"
          onKeyDown={onKeyDown}
          onDragOver={(e) => e.preventDefault()}
          onDrop={onDrop}
        >
          {rungCount === 0 ? (
            <div className="placeholder-editor">Empty program — press F5 to add a contact or Ctrl+Enter to add a rung</div>
          ) : (
            <div className="ld-rails">
              <div className="ld-rail" />
              <div className="ld-rungs">
                {program.rungs.map((rung, r) => {
                  const cols = ldColumnCount(rung);
                  const outWidth = rung.paths.some((p) => outputOf(p)?.type === 'fb_block') ? FB_W : CELL_W;
                  return (
                    <div key={r} className={`ld-rung${rung.paths.length > 1 ? ' parallel' : ''}`} data-rung={r}>
                      {rung.paths.map((_, p) => (
                        <div key={p} className="ld-path" style={{ height: ROW_H }}>
                          <div className="ld-power" />
                          {Array.from({ length: cols }, (_, c) => cell(r, p, c, CELL_W))}
                          {cell(r, p, cols, outWidth)}
                        </div>
                      ))}
                    </div>
                  );
                })}
              </div>
              <div className="ld-rail" />
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
