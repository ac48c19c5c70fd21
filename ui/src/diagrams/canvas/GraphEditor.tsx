// The node-graph canvas that the block diagram and chart editors share: it reads the file once, keeps
// nodes and links as the canvas's own state, and writes the document back only after an edit.

import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  applyEdgeChanges,
  applyNodeChanges,
  useReactFlow,
  type Connection,
  type Edge,
  type EdgeChange,
  type Node,
  type NodeChange,
  type NodeTypes,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useIdeStore } from '../../store/ideStore';
import { isObject } from '../common';
import { type GraphDocument, type GraphEdge, type GraphNode, isTextTarget, linkId, originalsOf, readGraphText, sameLink, writeGraphText } from './graph';
import { HelpOverlay, ReadOnlyDiagram } from './parts';
import { useWriteBack } from './useWriteBack';

export type CanvasNode = Node<Record<string, unknown>>;

export interface Shortcut {
  key: string;
  label: string;
  make: (nodes: readonly CanvasNode[], at: { x: number; y: number }) => CanvasNode | null;
}

export interface GraphEditorProps {
  kind: string;
  fileId: string;
  value: string;
  onChange: (text: string) => void;
  nodeTypes: NodeTypes;
  /** The view that draws a node of the file (only among `nodeTypes`). */
  viewOf: (node: GraphNode) => string;
  updateEvent: string;
  dropType: string;
  fromDrop: (data: string, at: { x: number; y: number }, nodes: readonly CanvasNode[]) => CanvasNode | null;
  shortcuts: Shortcut[];
  helpRows: [string, string][];
  palette: React.ReactNode;
  edgeType: 'smoothstep' | 'straight';
  backgroundGap: number;
  snapGrid?: [number, number];
  /** Whether a new link carries the pin names in its data. */
  linkData?: boolean;
  /** Side panel for fields of the document itself (the chart's variables). */
  documentPanel?: (doc: GraphDocument, change: (doc: GraphDocument) => void) => React.ReactNode;
}

const WRITE_DELAY_MS = 150;
const FIT_VIEW = { maxZoom: 1 };

function Canvas(props: GraphEditorProps & { doc: GraphDocument; nodes: GraphNode[]; edges: GraphEdge[] }) {
  const flow = useReactFlow();
  const [nodes, setNodes] = useState<CanvasNode[]>(() =>
    props.nodes.map((n) => ({ id: n.id, type: props.viewOf(n), position: n.position, data: n.data })),
  );
  const [edges, setEdges] = useState<Edge[]>(() => props.edges.map((e) => ({ ...e }) as Edge));
  const [doc, setDoc] = useState(props.doc);
  const [help, setHelp] = useState(false);
  const theme = useIdeStore((s) => s.theme);
  const originals = useMemo(() => originalsOf(props.doc), [props.doc]);
  const state = useRef({ nodes, edges, doc });
  state.current = { nodes, edges, doc };
  const { schedule } = useWriteBack(props.fileId, props.onChange, WRITE_DELAY_MS);
  // New nodes are written with their view as their type; nodes of the file keep the type they had.
  const edited = useCallback(
    () => schedule(() => writeGraphText(state.current.doc, state.current.nodes, state.current.edges as GraphEdge[], originals)),
    [schedule, originals],
  );

  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasNode>[]) => {
      setNodes((nds) => applyNodeChanges(changes, nds));
      // Selecting and measuring are no edits; a move counts once, when the drag ends.
      if (changes.some((c) => c.type === 'remove' || c.type === 'add' || c.type === 'replace' || (c.type === 'position' && !c.dragging))) edited();
    },
    [edited],
  );
  const onEdgesChange = useCallback(
    (changes: EdgeChange[]) => {
      setEdges((eds) => applyEdgeChanges(changes, eds));
      if (changes.some((c) => c.type === 'remove' || c.type === 'add' || c.type === 'replace')) edited();
    },
    [edited],
  );
  const linkData = props.linkData;
  const onConnect = useCallback(
    (c: Connection) => {
      const edge: GraphEdge = {
        id: linkId(c.source, c.sourceHandle, c.target, c.targetHandle),
        source: c.source,
        target: c.target,
        sourceHandle: c.sourceHandle ?? null,
        targetHandle: c.targetHandle ?? null,
      };
      if (linkData) edge.data = { sourcePin: c.sourceHandle ?? '', targetPin: c.targetHandle ?? '' };
      setEdges((eds) => (eds.some((e) => sameLink(e as GraphEdge, edge) || e.id === edge.id) ? eds : [...eds, edge as Edge]));
      edited();
    },
    [edited, linkData],
  );

  const add = useCallback(
    (node: CanvasNode | null) => {
      if (!node) return;
      setNodes((nds) => [...nds, node]);
      state.current.nodes = [...state.current.nodes, node];
      edited();
    },
    [edited],
  );

  // Node views edit their node through a window event; anything malformed is ignored.
  const updateEvent = props.updateEvent;
  useEffect(() => {
    const onUpdate = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (!isObject(detail) || typeof detail.id !== 'string' || !isObject(detail.data)) return;
      const { id, data } = detail as { id: string; data: Record<string, unknown> };
      setNodes((nds) => nds.map((n) => (n.id === id ? { ...n, data: { ...n.data, ...data } } : n)));
      edited();
    };
    window.addEventListener(updateEvent, onUpdate);
    return () => window.removeEventListener(updateEvent, onUpdate);
  }, [updateEvent, edited]);

  const shortcuts = props.shortcuts;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTextTarget(e.target)) return;
      if (e.key === 'F1') {
        e.preventDefault();
        setHelp((h) => !h);
        return;
      }
      const s = shortcuts.find((x) => x.key === e.key);
      if (!s) return;
      e.preventDefault();
      const at = flow.screenToFlowPosition({ x: window.innerWidth / 2, y: window.innerHeight / 2 });
      add(s.make(state.current.nodes, at));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [shortcuts, flow, add]);

  const { dropType, fromDrop } = props;
  const onDrop = useCallback(
    (e: React.DragEvent) => {
      e.preventDefault();
      const data = e.dataTransfer.getData(dropType);
      if (!data) return;
      const at = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
      add(fromDrop(data, at, state.current.nodes));
    },
    [dropType, fromDrop, flow, add],
  );

  const changeDoc = useCallback(
    (next: GraphDocument) => {
      setDoc(next);
      state.current.doc = next;
      edited();
    },
    [edited],
  );

  const defaultEdgeOptions = useMemo(() => ({ type: props.edgeType, style: { strokeWidth: 2 } }), [props.edgeType]);

  return (
    <div className="diagram-editor" data-testid={`${props.kind.toLowerCase()}-editor`}>
      {props.palette}
      {props.documentPanel?.(doc, changeDoc)}
      <div className="diagram-canvas" onDragOver={(e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'move'; }} onDrop={onDrop}>
        <ReactFlow
          nodes={nodes}
          edges={edges}
          nodeTypes={props.nodeTypes}
          onNodesChange={onNodesChange}
          onEdgesChange={onEdgesChange}
          onConnect={onConnect}
          defaultEdgeOptions={defaultEdgeOptions}
          connectionLineStyle={{ stroke: 'var(--accent)', strokeWidth: 2 }}
          deleteKeyCode={['Delete', 'Backspace']}
          snapToGrid={!!props.snapGrid}
          snapGrid={props.snapGrid}
          fitView={props.nodes.length > 0}
          fitViewOptions={FIT_VIEW}
          proOptions={{ hideAttribution: true }}
          colorMode={theme}
        >
          <Background variant={BackgroundVariant.Dots} gap={props.backgroundGap} />
          <Controls />
          <MiniMap pannable zoomable />
        </ReactFlow>
        {help && <HelpOverlay rows={props.helpRows} onClose={() => setHelp(false)} />}
      </div>
    </div>
  );
}

export function GraphEditor(props: GraphEditorProps) {
  // The file is read once, when the editor opens.
  const [read] = useState(() => readGraphText(props.value));
  if (!read.ok) return <ReadOnlyDiagram kind={props.kind} reason={read.reason} text={props.value} />;
  return (
    <ReactFlowProvider>
      <Canvas {...props} doc={read.doc} nodes={read.nodes} edges={read.edges} />
    </ReactFlowProvider>
  );
}

/** Sends a node view's edit to the editor that holds it. */
export function updateNode(event: string, id: string, data: Record<string, unknown>) {
  window.dispatchEvent(new CustomEvent(event, { detail: { id, data } }));
}
