// Records the user interface exchanges with the back end.

export type Severity = 'error' | 'warning' | 'hint' | string;

export interface Diagnostic {
  severity: Severity;
  message: string;
  line: number;
  col: number;
  end_line: number;
  end_col: number;
  source: string;
}

export interface CompiledModule {
  name?: string;
  variable_slots?: [string, unknown][];
  [key: string]: unknown;
}

export interface CompileResult {
  success: boolean;
  diagnostics: Diagnostic[];
  pou_count: number;
  variable_count: number;
  module: CompiledModule | null;
}

export interface WatchedVariable {
  name: string;
  value: unknown;
  display_value: string;
  type_name: string;
  quality: string;
}

export interface RuntimeStatus {
  state: string;
  cycle_count?: number;
  last_cycle_ms?: number;
  avg_cycle_ms?: number;
  max_cycle_ms?: number;
  error_message?: string | null;
  cycle_history?: (number | null)[];
}

export interface DebugPosition {
  state: string;
  current_line: number | null;
}

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface SampleTemplate {
  id: string;
  name: string;
  description: string;
  category: string;
  source: string;
}

export interface OpenFile {
  /** Stable while the tab lives; the diagram editors write back into the file of this id. */
  id?: string;
  name: string;
  path: string;
  content: string;
  modified: boolean;
}

export interface LogEntry {
  direction: string;
  message: string;
  timestamp: number;
}

export interface CompiledVariable {
  name: string;
  type_name: string;
  index: number;
}

export interface IoMapping {
  variable: string;
  direction: string;
  address: string;
  driver_id: string;
  protocol_address: string;
}

export interface ChatMessage {
  role: string;
  content: string;
}

export interface IoDriverConfig {
  protocol: string;
  host: string;
  port: number;
  unit_id: number;
  [key: string]: unknown;
}

export interface DiscoveredTarget {
  name: string;
  ip: string;
  port: number;
}

export interface ProjectFileRecord {
  name: string;
  path: string;
  content: string;
  is_active?: boolean;
}

export interface ProjectObject {
  version: string;
  files: ProjectFileRecord[];
  io_config?: IoDriverConfig | null;
  io_mappings?: IoMapping[];
  scan_cycle_ms?: number;
  max_cycle_ms?: number;
  ai_settings?: { provider?: string; model?: string; streaming?: boolean; ollama_endpoint?: string };
  watch_list?: string[];
  breakpoints?: [string, number[]][];
  target_ip?: string;
  scada_url?: string;
  execution_mode?: string;
  target_kind?: string;
  created_at?: string;
}
