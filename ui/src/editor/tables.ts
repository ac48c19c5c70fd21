// Word tables of the Structured Text editor: colouring, completion and go-to-declaration.

export const ST_HIGHLIGHT_KEYWORDS: readonly string[] = [
  'PROGRAM', 'END_PROGRAM', 'FUNCTION', 'END_FUNCTION', 'FUNCTION_BLOCK', 'END_FUNCTION_BLOCK', 'TYPE',
  'END_TYPE', 'STRUCT', 'END_STRUCT', 'VAR_INPUT', 'VAR_OUTPUT', 'VAR_IN_OUT', 'VAR_TEMP', 'VAR_GLOBAL',
  'VAR_EXTERNAL', 'VAR', 'END_VAR', 'IF', 'THEN', 'ELSIF', 'ELSE', 'END_IF', 'CASE', 'END_CASE', 'FOR', 'TO',
  'BY', 'DO', 'END_FOR', 'WHILE', 'END_WHILE', 'REPEAT', 'UNTIL', 'END_REPEAT', 'EXIT', 'RETURN', 'CONTINUE',
  'AND', 'OR', 'XOR', 'NOT', 'MOD',
];

export const ST_HIGHLIGHT_TYPES: readonly string[] = [
  'ARRAY', 'OF', 'STRING', 'BOOL', 'INT', 'DINT', 'REAL', 'LREAL', 'BYTE', 'WORD', 'DWORD', 'TIME', 'DATE',
  'TOD', 'DT',
];

export const ST_HIGHLIGHT_ATOMS: readonly string[] = ['TRUE', 'FALSE'];

export const ST_COMPLETION_KEYWORDS: readonly string[] = [
  'PROGRAM', 'END_PROGRAM', 'FUNCTION', 'END_FUNCTION', 'FUNCTION_BLOCK', 'END_FUNCTION_BLOCK', 'VAR',
  'VAR_INPUT', 'VAR_OUTPUT', 'VAR_IN_OUT', 'VAR_TEMP', 'VAR_GLOBAL', 'END_VAR', 'TYPE', 'END_TYPE', 'IF',
  'THEN', 'ELSIF', 'ELSE', 'END_IF', 'CASE', 'OF', 'END_CASE', 'FOR', 'TO', 'BY', 'DO', 'END_FOR', 'WHILE',
  'END_WHILE', 'REPEAT', 'UNTIL', 'END_REPEAT', 'EXIT', 'RETURN', 'CONTINUE', 'AND', 'OR', 'XOR', 'NOT', 'MOD',
  'TRUE', 'FALSE',
];

export const ST_COMPLETION_TYPES: readonly string[] = [
  'BOOL', 'INT', 'DINT', 'LINT', 'REAL', 'LREAL', 'TIME', 'STRING', 'BYTE', 'WORD', 'DWORD',
];

export interface StandardFunction {
  name: string;
  detail: string;
  info: string;
}

const fn = (name: string, detail: string, info: string): StandardFunction => ({ name, detail, info });

export const ST_STANDARD_FUNCTIONS: readonly StandardFunction[] = [
  fn('TON', 'Timer On Delay', 'TON(IN := BOOL, PT := TIME) -> Q, ET'),
  fn('TOF', 'Timer Off Delay', 'TOF(IN := BOOL, PT := TIME) -> Q, ET'),
  fn('TP', 'Pulse Timer', 'TP(IN := BOOL, PT := TIME) -> Q, ET'),
  fn('CTU', 'Count Up', 'CTU(CU := BOOL, R := BOOL, PV := INT) -> Q, CV'),
  fn('CTD', 'Count Down', 'CTD(CD := BOOL, LD := BOOL, PV := INT) -> Q, CV'),
  fn('R_TRIG', 'Rising Edge', 'R_TRIG(CLK := BOOL) -> Q'),
  fn('F_TRIG', 'Falling Edge', 'F_TRIG(CLK := BOOL) -> Q'),
  fn('ABS', 'Absolute value', 'ABS(x) -> numeric'),
  fn('SQRT', 'Square root', 'SQRT(x) -> REAL'),
  fn('LN', 'Natural logarithm', 'LN(x) -> REAL'),
  fn('LOG', 'Log base 10', 'LOG(x) -> REAL'),
  fn('EXP', 'Exponential e^x', 'EXP(x) -> REAL'),
  fn('SIN', 'Sine', 'SIN(x) -> REAL (radians)'),
  fn('COS', 'Cosine', 'COS(x) -> REAL (radians)'),
  fn('TAN', 'Tangent', 'TAN(x) -> REAL (radians)'),
  fn('ASIN', 'Arc sine', 'ASIN(x) -> REAL'),
  fn('ACOS', 'Arc cosine', 'ACOS(x) -> REAL'),
  fn('ATAN', 'Arc tangent', 'ATAN(x) -> REAL'),
  fn('TRUNC', 'Truncate to integer', 'TRUNC(x) -> DINT'),
  fn('FLOOR', 'Floor to integer', 'FLOOR(x) -> DINT'),
  fn('CEIL', 'Ceiling to integer', 'CEIL(x) -> DINT'),
  fn('EXPT', 'Power (x^y)', 'EXPT(x, y) -> REAL'),
  fn('LEN', 'String length', 'LEN(s) -> DINT'),
  fn('LEFT', 'Left substring', 'LEFT(s, n) -> STRING'),
  fn('RIGHT', 'Right substring', 'RIGHT(s, n) -> STRING'),
  fn('MID', 'Middle substring', 'MID(s, pos, n) -> STRING'),
  fn('CONCAT', 'String concatenation', 'CONCAT(a, b, ...) -> STRING'),
  fn('INSERT', 'Insert string', 'INSERT(s, ins, pos) -> STRING'),
  fn('DELETE', 'Delete substring', 'DELETE(s, pos, n) -> STRING'),
  fn('REPLACE', 'Replace substring', 'REPLACE(s, rep, pos, n) -> STRING'),
  fn('FIND', 'Find substring', 'FIND(s, needle) -> DINT (1-based)'),
  fn('INT_TO_REAL', 'INT to REAL', 'INT_TO_REAL(x) -> REAL'),
  fn('REAL_TO_INT', 'REAL to INT, rounded to the nearest', 'REAL_TO_INT(x) -> DINT'),
  fn('BOOL_TO_INT', 'BOOL to INT', 'BOOL_TO_INT(b) -> DINT'),
  fn('INT_TO_BOOL', 'INT to BOOL', 'INT_TO_BOOL(x) -> BOOL'),
  fn('MAX', 'Maximum', 'MAX(a, b) -> numeric'),
  fn('MIN', 'Minimum', 'MIN(a, b) -> numeric'),
  fn('LIMIT', 'Limit value', 'LIMIT(min, val, max) -> numeric'),
  fn('SEL', 'Select (binary)', 'SEL(g, in0, in1) -> any'),
  fn('MUX', 'Multiplexer', 'MUX(k, in0, in1, ...) -> any'),
  fn('MOVE', 'Move/assign', 'MOVE(in) -> any'),
];

export interface Snippet {
  name: string;
  detail: string;
  text: string;
}

const IND = '    ';
const sn = (name: string, detail: string, lines: string[]): Snippet => ({ name, detail, text: lines.join('\n') });

// The ${...} markers are inserted as they stand: they show the user what to fill in.
export const ST_SNIPPETS: readonly Snippet[] = [
  sn('program', 'PROGRAM template', ['PROGRAM ${Name}', 'VAR', IND, 'END_VAR', '', IND, 'END_PROGRAM']),
  sn('function', 'FUNCTION template', ['FUNCTION ${Name} : ${INT}', 'VAR_INPUT', IND, 'END_VAR', '', IND, 'END_FUNCTION']),
  sn('function_block', 'FUNCTION_BLOCK template', [
    'FUNCTION_BLOCK ${Name}', 'VAR_INPUT', IND, 'END_VAR', '', IND, 'END_FUNCTION_BLOCK',
  ]),
  sn('if', 'IF statement', ['IF ${condition} THEN', IND, 'END_IF;']),
  sn('if_else', 'IF-ELSE statement', ['IF ${condition} THEN', IND, 'ELSE', IND, 'END_IF;']),
  sn('for', 'FOR loop', ['FOR ${i} := ${1} TO ${10} BY ${1} DO', IND, 'END_FOR;']),
  sn('while', 'WHILE loop', ['WHILE ${condition} DO', IND, 'END_WHILE;']),
  sn('case', 'CASE statement', ['CASE ${selector} OF', IND + '${1}: ', IND + 'ELSE', IND, 'END_CASE;']),
  sn('ton', 'TON timer instance', ['${timer} : TON;', '${timer}(IN := ${FALSE}, PT := T#${1}s);']),
];

export const ST_RESERVED_WORDS: ReadonlySet<string> = new Set([
  'PROGRAM', 'END_PROGRAM', 'FUNCTION', 'END_FUNCTION', 'FUNCTION_BLOCK', 'END_FUNCTION_BLOCK', 'VAR',
  'VAR_INPUT', 'VAR_OUTPUT', 'VAR_IN_OUT', 'END_VAR', 'IF', 'THEN', 'ELSIF', 'ELSE', 'END_IF', 'CASE', 'OF',
  'END_CASE', 'FOR', 'TO', 'BY', 'DO', 'END_FOR', 'WHILE', 'REPEAT', 'UNTIL', 'END_WHILE', 'END_REPEAT',
  'RETURN', 'EXIT', 'CONTINUE', 'NOT', 'AND', 'OR', 'XOR', 'MOD', 'TRUE', 'FALSE', 'TON', 'TOF', 'TP', 'CTU',
  'CTD', 'CTUD', 'R_TRIG', 'F_TRIG', 'INT', 'DINT', 'REAL', 'BOOL', 'BYTE', 'WORD', 'DWORD', 'TIME', 'STRING',
]);
