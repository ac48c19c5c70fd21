import { useIdeStore } from '../store/ideStore';

const LISTED = ['.st', '.txt', '.fbd', '.ld', '.sfc'];

function tagOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot < 0 ? name : name.slice(dot + 1)).toUpperCase().slice(0, 3);
}

export function ProjectSidebar() {
  const projectDir = useIdeStore((s) => s.projectDir);
  const projectFiles = useIdeStore((s) => s.projectFiles);
  const openFiles = useIdeStore((s) => s.openFiles);
  const activeFileIndex = useIdeStore((s) => s.activeFileIndex);
  const refreshProjectFiles = useIdeStore((s) => s.refreshProjectFiles);
  const openFile = useIdeStore((s) => s.openFile);
  const setActiveFile = useIdeStore((s) => s.setActiveFile);
  const activePath = openFiles[activeFileIndex]?.path;

  const listed = projectFiles.filter((f) => !f.is_dir && LISTED.some((ext) => f.name.endsWith(ext)));

  return (
    <>
      <div className="sidebar-header">
        <span>Project</span>
        {projectDir && (
          <button className="io-btn" onClick={() => void refreshProjectFiles()}>
            Refresh
          </button>
        )}
      </div>
      {projectDir ? (
        <div className="mono" style={{ padding: '6px 12px', color: 'var(--text-muted)', fontSize: 11 }} title={projectDir}>
          {projectDir}
        </div>
      ) : null}
      <ul className="file-list" style={{ overflowY: 'auto', flex: 1 }} aria-label="Project files">
        {projectDir ? (
          listed.length === 0 ? (
            <li className="panel-note">No program files found</li>
          ) : (
            listed.map((f) => (
              <li
                key={f.path}
                className={`file-item${f.path === activePath ? ' active' : ''}`}
                onClick={() => void openFile(f.path)}
              >
                <span className="file-tag">{tagOf(f.name)}</span>
                <span>{f.name}</span>
              </li>
            ))
          )
        ) : (
          openFiles.map((f, i) => (
            <li
              key={`${f.path}-${i}`}
              className={`file-item${i === activeFileIndex ? ' active' : ''}`}
              onClick={() => setActiveFile(i)}
            >
              <span className="icon">{f.modified ? '●' : '▤'}</span>
              <span>{f.name}</span>
            </li>
          ))
        )}
      </ul>
    </>
  );
}
