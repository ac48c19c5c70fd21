import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useIdeStore } from '../store/ideStore';
import type { WatchedVariable } from '../store/types';
import { rowKeys, visibleRange } from './watchRows';

const ROW_HEIGHT = 26;
const AMBER = '#f59e0b';

interface RowProps {
  row: WatchedVariable;
  index: number;
  rowKey: string;
  editing: boolean;
  onEdit: (key: string, text: string) => void;
  onCommit: (key: string, text: string) => void;
  onCancel: () => void;
}

const WatchRow = memo(function WatchRow({ row, index, rowKey, editing, onEdit, onCommit, onCancel }: RowProps) {
  const forceVariable = useIdeStore((s) => s.forceVariable);
  const unforceVariable = useIdeStore((s) => s.unforceVariable);
  const removeWatch = useIdeStore((s) => s.removeWatch);
  const forced = row.quality === 'forced';
  const isBool = row.type_name === 'BOOL';
  let value: React.ReactNode;
  if (isBool) {
    const on = row.display_value === 'TRUE';
    value = (
      <button
        className="watch-toggle mono"
        onClick={() => void forceVariable(row.name, on ? 'FALSE' : 'TRUE')}
        style={{
          padding: '0 6px',
          borderRadius: 3,
          border: `1px solid ${on ? 'var(--accent)' : 'var(--border)'}`,
          background: on ? 'var(--accent)' : 'var(--surface)',
          color: on ? '#fff' : 'var(--text-muted)',
        }}
      >
        {row.display_value}
      </button>
    );
  } else if (editing) {
    value = <EditField rowKey={rowKey} initial={row.display_value} onCommit={onCommit} onCancel={onCancel} />;
  } else {
    value = (
      <span
        className="watch-value mono"
        title="Click to force value"
        style={{ color: forced ? AMBER : 'var(--accent)', cursor: 'pointer', display: 'inline-block', minWidth: 30 }}
        onClick={() => onEdit(rowKey, row.display_value)}
      >
        {row.display_value}
      </span>
    );
  }
  return (
    <tr data-name={row.name} data-quality={row.quality} style={{ height: ROW_HEIGHT }}>
      <td className="mono">{row.name}</td>
      <td style={{ color: 'var(--text-muted)', fontSize: 10 }}>{row.type_name}</td>
      <td>{value}</td>
      <td style={{ whiteSpace: 'nowrap' }}>
        {forced && (
          <button title="Unforce" style={{ color: AMBER }} onClick={() => void unforceVariable(row.name)}>
            ↺
          </button>
        )}
        <button title="Remove" style={{ color: 'var(--text-muted)', marginLeft: 4 }} onClick={() => removeWatch(index)}>
          x
        </button>
      </td>
    </tr>
  );
});

function EditField(props: { rowKey: string; initial: string; onCommit: (key: string, text: string) => void; onCancel: () => void }) {
  const [text, setText] = useState(props.initial);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useLayoutEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (commit) props.onCommit(props.rowKey, text);
    else props.onCancel();
  };
  return (
    <input
      ref={ref}
      className="watch-edit-input"
      aria-label="Force value"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') finish(true);
        else if (e.key === 'Escape') finish(false);
      }}
      onBlur={() => finish(true)}
    />
  );
}

export function WatchTable() {
  const rows = useIdeStore((s) => s.watchedVariables);
  const executionMode = useIdeStore((s) => s.executionMode);
  const forceVariable = useIdeStore((s) => s.forceVariable);
  const [editKey, setEditKey] = useState<string | null>(null);
  const [view, setView] = useState({ top: 0, height: 400 });
  const scroller = useRef<HTMLDivElement>(null);
  const keys = rowKeys(rows);
  const keysRef = useRef(keys);
  keysRef.current = keys;

  // A row in edit that the runtime no longer reports closes without forcing anything.
  const editIndex = editKey === null ? -1 : keys.indexOf(editKey);
  useEffect(() => {
    if (editKey !== null && editIndex < 0) setEditKey(null);
  }, [editKey, editIndex]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  const onEdit = useCallback((key: string) => setEditKey(key), []);
  const onCancel = useCallback(() => setEditKey(null), []);
  const onCommit = useCallback(
    async (key: string, text: string) => {
      const i = keysRef.current.indexOf(key);
      const row = i >= 0 ? useIdeStore.getState().watchedVariables[i] : undefined;
      if (row && text.trim() !== '') await forceVariable(row.name, text);
      setEditKey((k) => (k === key ? null : k));
    },
    [forceVariable],
  );

  const [first, last] = visibleRange(rows.length, view.top, view.height, ROW_HEIGHT);
  const drawn: number[] = [];
  for (let i = first; i < last; i++) drawn.push(i);
  if (editIndex >= 0 && (editIndex < first || editIndex >= last)) {
    drawn.push(editIndex);
    drawn.sort((a, b) => a - b);
  }
  const body: React.ReactNode[] = [];
  let next = 0;
  for (const i of drawn) {
    if (i > next) body.push(<tr key={`gap-${next}`} aria-hidden style={{ height: (i - next) * ROW_HEIGHT }} />);
    body.push(
      <WatchRow
        key={keys[i]}
        row={rows[i]}
        index={i}
        rowKey={keys[i]}
        editing={keys[i] === editKey}
        onEdit={onEdit}
        onCommit={onCommit}
        onCancel={onCancel}
      />,
    );
    next = i + 1;
  }
  if (rows.length > next) body.push(<tr key="gap-end" aria-hidden style={{ height: (rows.length - next) * ROW_HEIGHT }} />);

  return (
    <div
      ref={scroller}
      className="watch-scroller"
      style={{ overflowY: 'auto', flex: 1, minHeight: 0 }}
      onScroll={(e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
    >
      <table className="watch-table" data-testid="watch-table">
        <colgroup>
          <col style={{ width: '38%' }} />
          <col style={{ width: '16%' }} />
          <col style={{ width: '30%' }} />
          <col style={{ width: '16%' }} />
        </colgroup>
        <thead>
          <tr>
            <th>Variable</th>
            <th>Type</th>
            <th>Value</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr>
              <td colSpan={4} style={{ color: 'var(--text-muted)' }}>
                {executionMode === 'remote' ? 'Deploy & run program to see live variables' : 'Start runtime to watch variables'}
              </td>
            </tr>
          ) : (
            body
          )}
        </tbody>
      </table>
    </div>
  );
}
