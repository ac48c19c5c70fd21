import { useMemo } from 'react';
import { GraphEditor, type CanvasNode, type Shortcut } from '../canvas/GraphEditor';
import { type GraphDocument, nextNodeId } from '../canvas/graph';
import { Palette, type PaletteSection } from '../canvas/parts';
import { SFC_PALETTE, type SfcDeclaration } from './document';
import { SFC_CATEGORY_COLORS, SFC_GRID, SFC_PALETTE_FILTERS, SFC_SHORTCUTS, droppedSfcType, makeSfcNode, sfcViewOf } from './editing';
import { SFC_NODE_TYPES } from './nodes';

const DROP_TYPE = 'application/sfc-element';
const TIMERS = ['TON', 'TOF', 'TP'];

const SECTIONS: PaletteSection[] = [
  {
    entries: SFC_PALETTE.map((p) => ({
      key: p.type,
      label: p.label,
      symbol: p.symbol,
      color: SFC_CATEGORY_COLORS[p.category],
      dataType: DROP_TYPE,
      data: JSON.stringify({ elementType: p.type }),
    })),
  },
];

const FILTERS = SFC_PALETTE_FILTERS.map((f) => ({
  label: f.label,
  test: (e: { key: string }) => f.category === null || SFC_PALETTE.find((p) => p.type === e.key)?.category === f.category,
}));

const SHORTCUTS: Shortcut[] = SFC_SHORTCUTS.map((s) => ({
  key: s.key,
  label: s.label,
  make: (nodes, at) => makeSfcNode(s.type, nextNodeId(nodes), at, nodes) as CanvasNode | null,
}));

const HELP: [string, string][] = [
  ...SFC_SHORTCUTS.map((s): [string, string] => [s.label, s.key]),
  ['Delete selected', 'Delete'],
  ['Toggle help', 'F1'],
];

function fromDrop(data: string, at: { x: number; y: number }, nodes: readonly CanvasNode[]): CanvasNode | null {
  const type = droppedSfcType(data);
  return type ? (makeSfcNode(type, nextNodeId(nodes), at, nodes) as CanvasNode | null) : null;
}

const declarationsOf = (doc: GraphDocument): SfcDeclaration[] =>
  Array.isArray(doc.declarations) ? (doc.declarations as SfcDeclaration[]).filter((d) => !!d && typeof d === 'object') : [];

/** The chart's own variables: what its conditions read, declared so that a drawn chart builds and runs. */
function Declarations({ doc, change }: { doc: GraphDocument; change: (doc: GraphDocument) => void }) {
  const list = declarationsOf(doc);
  const set = (next: SfcDeclaration[]) => change({ ...doc, declarations: next });
  // Optional fields left empty are left out of the file.
  const edit = (i: number, patch: Partial<SfcDeclaration>) =>
    set(
      list.map((d, j) => {
        if (j !== i) return d;
        const next: SfcDeclaration = { ...d, ...patch };
        for (const key of ['initialValue', 'step', 'preset'] as const) if (next[key] === '') delete next[key];
        return next;
      }),
    );
  return (
    <div className="sfc-declarations" data-testid="sfc-declarations">
      <div className="diagram-palette-title">VARIABLES</div>
      {list.map((d, i) => {
        const timer = TIMERS.includes((d.type ?? '').toUpperCase());
        return (
          <div key={i} className="sfc-declaration" data-variable={d.name}>
            <input aria-label="Variable name" placeholder="name" value={d.name ?? ''} onChange={(e) => edit(i, { name: e.target.value })} />
            <input aria-label="Variable type" placeholder="BOOL" value={d.type ?? ''} onChange={(e) => edit(i, { type: e.target.value })} />
            {timer ? (
              <>
                <input aria-label="Timer step" placeholder="step" value={d.step ?? ''} onChange={(e) => edit(i, { step: e.target.value })} />
                <input aria-label="Timer preset" placeholder="T#1S" value={d.preset ?? ''} onChange={(e) => edit(i, { preset: e.target.value })} />
              </>
            ) : (
              <input aria-label="Initial value" placeholder="initial" value={d.initialValue ?? ''} onChange={(e) => edit(i, { initialValue: e.target.value })} />
            )}
            <button title="Remove variable" onClick={() => set(list.filter((_, j) => j !== i))}>
              ×
            </button>
          </div>
        );
      })}
      <button className="io-btn" onClick={() => set([...list, { name: '', type: 'BOOL' }])}>
        + variable
      </button>
    </div>
  );
}

const documentPanel = (doc: GraphDocument, change: (doc: GraphDocument) => void) => <Declarations doc={doc} change={change} />;

export function SfcEditor(props: { fileId: string; value: string; onChange: (text: string) => void }) {
  const palette = useMemo(() => <Palette title="SFC" filters={FILTERS} sections={SECTIONS} />, []);
  return (
    <GraphEditor
      kind="SFC"
      fileId={props.fileId}
      value={props.value}
      onChange={props.onChange}
      nodeTypes={SFC_NODE_TYPES}
      viewOf={sfcViewOf}
      updateEvent="sfc:update-node"
      dropType={DROP_TYPE}
      fromDrop={fromDrop}
      shortcuts={SHORTCUTS}
      helpRows={HELP}
      palette={palette}
      edgeType="straight"
      backgroundGap={100}
      snapGrid={SFC_GRID}
      documentPanel={documentPanel}
    />
  );
}
