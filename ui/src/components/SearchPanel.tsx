import { goToLocation } from '../search/navigate';
import { useIdeStore } from '../store/ideStore';

export function SearchPanel() {
  const query = useIdeStore((s) => s.searchQuery);
  const useRegex = useIdeStore((s) => s.searchUseRegex);
  const results = useIdeStore((s) => s.searchResults);
  const stopped = useIdeStore((s) => s.searchStopped);
  const setQuery = useIdeStore((s) => s.setSearchQuery);
  const setUseRegex = useIdeStore((s) => s.setSearchUseRegex);
  const search = useIdeStore((s) => s.searchAllFiles);
  let body: React.ReactNode;
  if (results.length > 0) {
    body = results.map((h, i) => (
      <div key={i} className="search-hit" onClick={() => goToLocation(h.path, h.line)} title={h.path}>
        <span className="search-hit-location">
          {h.file}:{h.line}:{h.col}
        </span>
        <span className="search-hit-text">{h.text}</span>
      </div>
    ));
  } else if (query === '') {
    body = <div className="search-note">Type a query and press Enter or Search</div>;
  } else if (stopped) {
    body = <div className="search-note">Search stopped: the pattern took too long</div>;
  } else {
    body = <div className="search-note">No results</div>;
  }
  return (
    <div className="search-panel" data-testid="search-panel">
      <div className="search-bar">
        <input
          className="search-input"
          autoFocus
          placeholder="Search in project..."
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void search();
          }}
        />
        <label className="search-regex">
          <input type="checkbox" checked={useRegex} onChange={(e) => setUseRegex(e.target.checked)} />
          Regex
        </label>
        <button className="io-btn" onClick={() => void search()}>
          Search
        </button>
      </div>
      <div className="search-results" data-testid="search-results">
        {body}
      </div>
    </div>
  );
}
