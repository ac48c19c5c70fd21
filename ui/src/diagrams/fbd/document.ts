// The function block diagram document as stored in an ".fbd" file.

export interface FbdViewport {
  x: number;
  y: number;
  zoom: number;
}

export interface FbdNodeData {
  blockType: string;
  label: string;
  instanceName?: string;
  pinValues: Record<string, string>;
  registerType?: string;
  registerNumber?: number;
  variableName?: string;
  variableType?: string;
  [key: string]: unknown;
}

export interface FbdNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: FbdNodeData;
  [key: string]: unknown;
}

export interface FbdEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  data?: { sourcePin?: string; targetPin?: string; [key: string]: unknown };
  [key: string]: unknown;
}

export interface FbdDocument {
  version: string;
  programName: string;
  declarations: unknown[];
  nodes: FbdNode[];
  edges: FbdEdge[];
  viewport: FbdViewport;
}

/** An empty document for a new file named `fileName` (".fbd" left out of the program name). */
export function newFbdDocument(fileName: string): FbdDocument {
  return {
    version: '1.0',
    programName: fileName.replace(/\.fbd$/, ''),
    declarations: [],
    nodes: [],
    edges: [],
    viewport: { x: 0, y: 0, zoom: 1 },
  };
}
