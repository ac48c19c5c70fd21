import { useIdeStore } from '../store/ideStore';
import { IoDriverPanel } from './IoDriverPanel';
import { IoMappingPanel } from './IoMappingPanel';
import { RuntimePanel } from './RuntimePanel';
import { WatchTable } from './WatchTable';

const TABS: [string, string][] = [
  ['watch', 'Watch'],
  ['io', 'I/O'],
  ['target', 'Target'],
  ['ai', 'AI'],
  ['refs', 'Refs'],
];

const HEADERS: Record<string, string> = {
  target: 'Target Device',
  ai: 'AI Assistant',
  refs: 'Cross-Reference',
};

export function RightPanel() {
  const tab = useIdeStore((s) => s.rightPanelTab);
  const setTab = useIdeStore((s) => s.setRightPanelTab);
  let content: React.ReactNode;
  if (tab === 'watch') {
    content = (
      <>
        <div className="sidebar-header">Runtime</div>
        <RuntimePanel />
        <div className="sidebar-header">Watch Table</div>
        <WatchTable />
      </>
    );
  } else if (tab === 'io') {
    content = (
      <div style={{ overflowY: 'auto', flex: 1, minHeight: 0 }}>
        <div className="sidebar-header">I/O Driver</div>
        <IoDriverPanel />
        <div className="sidebar-header">I/O Mappings</div>
        <IoMappingPanel />
      </div>
    );
  } else {
    content = (
      <>
        <div className="sidebar-header">{HEADERS[tab] ?? tab}</div>
        <div className="panel-note">Not available yet</div>
      </>
    );
  }
  return (
    <>
      <div className="right-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            aria-selected={tab === id}
            className={`right-tab${tab === id ? ' active' : ''}`}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {content}
    </>
  );
}
