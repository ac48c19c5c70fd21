import { FBD_SAMPLES, LD_SAMPLES, SFC_SAMPLES } from '../diagrams';
import { useIdeStore, type SampleDiagramRecord } from '../store/ideStore';
import type { SampleTemplate } from '../store/types';

function Modal({ titleId, title, onClose, children }: {
  titleId: string;
  title: string;
  onClose: () => void;
  children: React.ReactNode;
}) {
  return (
    <div
      className="modal-overlay"
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="modal">
        <h3 id={titleId}>{title}</h3>
        {children}
      </div>
    </div>
  );
}

export function NewFileDialog({ onClose }: { onClose: () => void }) {
  const s = useIdeStore.getState();
  const choices: [string, string, () => void][] = [
    ['PROGRAM', 'Cyclic main program', () => void s.newFile('NewProgram', 'program')],
    ['FUNCTION', 'Returns one value', () => void s.newFile('NewFunction', 'function')],
    ['FUNCTION_BLOCK', 'Block with its own memory', () => void s.newFile('NewFB', 'function_block')],
    ['FBD DIAGRAM', 'Function block diagram', () => s.newFbdFile('NewFBD')],
    ['LADDER DIAGRAM', 'Ladder logic rungs', () => s.newLdFile('NewLD')],
    ['SFC DIAGRAM', 'Sequential function chart', () => s.newSfcFile('NewSFC')],
  ];
  return (
    <Modal titleId="new-file-title" title="New File" onClose={onClose}>
      <div className="dialog-choices">
        {choices.map(([label, hint, run]) => (
          <button
            key={label}
            className="dialog-choice"
            onClick={() => {
              run();
              onClose();
            }}
          >
            <div style={{ fontWeight: 600 }}>{label}</div>
            <div style={{ color: 'var(--text-muted)', fontSize: 11, marginTop: 2 }}>{hint}</div>
          </button>
        ))}
      </div>
      <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
        <button className="toolbar-btn" onClick={onClose}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}

function ExampleButton({ name, category, description, color, onClick }: {
  name: string;
  category: string;
  description: string;
  color?: string;
  onClick: () => void;
}) {
  return (
    <button className="example-item" onClick={onClick}>
      <strong style={color ? { color } : undefined}>{name}</strong>{' '}
      <span style={{ color: 'var(--text-muted)' }}>
        {category} — {description}
      </span>
    </button>
  );
}

export function ExamplesDialog({ templates, onClose }: { templates: SampleTemplate[]; onClose: () => void }) {
  const s = useIdeStore.getState();
  const group = (
    heading: string,
    samples: readonly SampleDiagramRecord[],
    color: string,
    load: (x: SampleDiagramRecord) => void,
  ) => (
    <>
      <div className="example-heading">{heading}</div>
      {samples.map((x) => (
        <ExampleButton
          key={x.id}
          name={x.name}
          category={x.category}
          description={x.description}
          color={color}
          onClick={() => {
            load(x);
            onClose();
          }}
        />
      ))}
    </>
  );
  return (
    <Modal titleId="templates-title" title="Example Programs" onClose={onClose}>
      {templates.map((t) => (
        <ExampleButton
          key={t.id}
          name={t.name}
          category={t.category}
          description={t.description}
          onClick={() => {
            s.loadSampleTemplate(t);
            onClose();
          }}
        />
      ))}
      {group('FBD DIAGRAMS', FBD_SAMPLES as unknown as SampleDiagramRecord[], 'var(--accent)', s.loadFbdSample)}
      {group('LADDER DIAGRAMS', LD_SAMPLES as unknown as SampleDiagramRecord[], '#10b981', s.loadLdSample)}
      {group('SFC DIAGRAMS', SFC_SAMPLES as unknown as SampleDiagramRecord[], '#a855f7', s.loadSfcSample)}
      <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
        <button className="toolbar-btn" onClick={onClose}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}
