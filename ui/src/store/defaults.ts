export const DEFAULT_PROGRAM = [
  'PROGRAM Main',
  'VAR',
  '    counter : INT := 0;',
  '    enable : BOOL := TRUE;',
  'END_VAR',
  '',
  '    IF enable THEN',
  '        counter := counter + 1;',
  '    END_IF;',
  '',
  '    IF counter > 100 THEN',
  '        counter := 0;',
  '    END_IF;',
  'END_PROGRAM',
].join('\n');

export const DEFAULT_AI_MODEL = 'claude-sonnet-4-6';
export const DEFAULT_OLLAMA_ENDPOINT = 'localhost:11434';
export const DEFAULT_SCADA_URL = 'http://localhost:3000';
export const UNDO_DEPTH = 50;
export const LOG_LIMIT = 1000;
