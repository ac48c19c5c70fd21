import { goToLocation } from '../search/navigate';
import { useIdeStore } from '../store/ideStore';

const KINDS: Record<string, [string, string]> = {
  declare: ['DEC', '#a855f7'],
  write: ['W', '#3b82f6'],
  read: ['R', '#10b981'],
};

export function CrossReferencePanel() {
  const variables = useIdeStore((s) => s.compiledVariables);
  const chosen = useIdeStore((s) => s.xrefVariable);
  const results = useIdeStore((s) => s.xrefResults);
  const setChosen = useIdeStore((s) => s.setXrefVariable);
  const find = useIdeStore((s) => s.findReferences);
  let body: React.ReactNode;
  if (results.length > 0) {
    body = results.map((r, i) => {
      const [label, colour] = KINDS[r.kind] ?? ['?', 'var(--text-muted)'];
      return (
        <div key={i} className="xref-item" onClick={() => goToLocation(r.path, r.line)} title={r.path}>
          <span className="xref-kind" style={{ color: colour }}>
            {label}
          </span>
          <span className="search-hit-location">
            {r.file}:{r.line}
          </span>
          <span className="search-hit-text">{r.context}</span>
        </div>
      );
    });
  } else if (chosen) {
    body = <div className="search-note">No references found</div>;
  } else {
    body = <div className="search-note">Select a variable to find all references</div>;
  }
  return (
    <div className="xref-panel" data-testid="xref-panel">
      <div className="search-bar">
        <select
          className="xref-select"
          aria-label="Variable"
          value={variables.some((v) => v.name === chosen) ? chosen : ''}
          onChange={(e) => setChosen(e.target.value)}
        >
          <option value="">Select variable...</option>
          {variables.map((v) => (
            <option key={v.name} value={v.name}>
              {v.name}
            </option>
          ))}
        </select>
        <button className="io-btn" onClick={find}>
          Find
        </button>
      </div>
      <div className="search-results" data-testid="xref-results">
        {body}
      </div>
    </div>
  );
}
