import { useMemo } from 'react';
import { GraphEditor, type CanvasNode, type Shortcut } from '../canvas/GraphEditor';
import { nextNodeId } from '../canvas/graph';
import { Palette, type PaletteSection } from '../canvas/parts';
import { FBD_BLOCKS, findFbdBlock } from './blocks';
import { FBD_PALETTE_GROUPS, FBD_SHORTCUTS, fbdViewOf, makeFbdNode, nextKeyboardPin, nextPinRegister } from './editing';
import { FBD_NODE_TYPES } from './nodes';

const DROP_TYPE = 'application/fbd-block';

const SECTIONS: PaletteSection[] = FBD_PALETTE_GROUPS.map((g) => ({
  heading: g.label.toUpperCase(),
  color: g.color,
  entries: FBD_BLOCKS.filter((b) => g.categories.includes(b.category)).map((b) => ({
    key: b.type,
    label: b.label,
    color: g.color,
    dataType: DROP_TYPE,
    data: b.type,
  })),
}));

const jitter = () => Math.random() * 40 - 20;

const SHORTCUTS: Shortcut[] = FBD_SHORTCUTS.map((s) => ({
  key: s.key,
  label: s.label,
  make: (nodes, at) =>
    makeFbdNode(s.blockType, nextNodeId(nodes), { x: at.x + jitter(), y: at.y + jitter() }, nodes, nextKeyboardPin) as CanvasNode | null,
}));

const HELP: [string, string][] = [
  ...FBD_SHORTCUTS.map((s): [string, string] => [s.label, s.key]),
  ['Delete selected', 'Delete'],
  ['Toggle help', 'F1'],
  ['Delete selected', 'Del'],
];

function fromDrop(data: string, at: { x: number; y: number }, nodes: readonly CanvasNode[]): CanvasNode | null {
  if (!findFbdBlock(data)) return null;
  return makeFbdNode(data, nextNodeId(nodes), at, nodes, (category) => nextPinRegister(category, nodes)) as CanvasNode | null;
}

export function FbdEditor(props: { fileId: string; value: string; onChange: (text: string) => void }) {
  const palette = useMemo(() => <Palette sections={SECTIONS} />, []);
  return (
    <GraphEditor
      kind="FBD"
      fileId={props.fileId}
      value={props.value}
      onChange={props.onChange}
      nodeTypes={FBD_NODE_TYPES}
      viewOf={fbdViewOf}
      updateEvent="fbd:update-node"
      dropType={DROP_TYPE}
      fromDrop={fromDrop}
      shortcuts={SHORTCUTS}
      helpRows={HELP}
      palette={palette}
      edgeType="smoothstep"
      backgroundGap={16}
      linkData
    />
  );
}
