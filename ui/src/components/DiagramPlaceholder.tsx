import type { OpenFile } from '../store/types';

/** Diagram files build through their converters; their graphical editors come separately. */
export function DiagramPlaceholder({ file }: { file: OpenFile }) {
  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <div className="panel-note">Diagram editor not available yet — this diagram still builds with the other files.</div>
      <pre className="mono" style={{ flex: 1, overflow: 'auto', padding: '0 12px 12px', color: 'var(--text-dim)' }}>
        {file.content}
      </pre>
    </div>
  );
}
