// A small interpreter of the Structured Text the diagram converters write (declarations, assignments, IF,
// the boolean, comparison and arithmetic operators, and the TON, TOF, TP, CTU, CTD, R_TRIG and F_TRIG
// calls), so tests can run a converted diagram scan by scan the way the simulation does. A name that
// nothing declares is an error, as it is for the compiler.

type Value = boolean | number;

interface Token {
  kind: 'name' | 'number' | 'time' | 'op' | 'end';
  text: string;
}

const KEYWORDS = new Set(['PROGRAM', 'END_PROGRAM', 'VAR', 'VAR_INPUT', 'VAR_OUTPUT', 'END_VAR', 'IF', 'THEN', 'END_IF', 'AND', 'OR', 'XOR', 'NOT', 'MOD', 'TRUE', 'FALSE']);

function tokenize(source: string): Token[] {
  const tokens: Token[] = [];
  const pattern = /\s+|(T#[0-9A-Za-z_.]+)|([A-Za-z_][A-Za-z0-9_]*)|(\d+)|(:=|<=|>=|<>|[=<>+\-*/(),;:.])/iy;
  let at = 0;
  while (at < source.length) {
    pattern.lastIndex = at;
    const m = pattern.exec(source);
    if (m === null) throw new Error(`cannot read "${source.slice(at, at + 10)}"`);
    at = pattern.lastIndex;
    if (m[1]) tokens.push({ kind: 'time', text: m[1] });
    else if (m[2]) tokens.push({ kind: 'name', text: KEYWORDS.has(m[2].toUpperCase()) ? m[2].toUpperCase() : m[2] });
    else if (m[3]) tokens.push({ kind: 'number', text: m[3] });
    else if (m[4]) tokens.push({ kind: 'op', text: m[4] });
  }
  tokens.push({ kind: 'end', text: '' });
  return tokens;
}

function timeValue(text: string): number {
  let ms = 0;
  for (const m of text.slice(2).toUpperCase().matchAll(/(\d+)(MS|H|M|S)?/g)) {
    ms += Number(m[1]) * ({ MS: 1, S: 1000, M: 60000, H: 3600000 }[m[2] ?? 'MS'] ?? 1);
  }
  return ms;
}

type Expr = (p: StProgram) => Value;
type Stmt = (p: StProgram) => void;

interface Instance {
  type: string;
  outputs: Record<string, Value>;
  state: { start?: number; previous: boolean; cv: number };
}

const BINARY: [string[], (a: Value, b: Value, op: string) => Value][] = [
  [['OR'], (a, b) => Boolean(a) || Boolean(b)],
  [['XOR'], (a, b) => Boolean(a) !== Boolean(b)],
  [['AND'], (a, b) => Boolean(a) && Boolean(b)],
  [['=', '<>'], (a, b, op) => (op === '=' ? a === b : a !== b)],
  [['<', '<=', '>', '>='], (a, b, op) => ({ '<': a < b, '<=': a <= b, '>': a > b, '>=': a >= b })[op] as boolean],
  [['+', '-'], (a, b, op) => (op === '+' ? Number(a) + Number(b) : Number(a) - Number(b))],
  [['*', '/', 'MOD'], (a, b, op) => (op === '*' ? Number(a) * Number(b) : op === '/' ? Math.trunc(Number(a) / Number(b)) : Number(a) % Number(b))],
];

export class StProgram {
  readonly name: string;
  private readonly variables = new Map<string, Value>();
  private readonly instances = new Map<string, Instance>();
  private readonly body: Stmt[];
  private tokens: Token[];
  private at = 0;
  /** Milliseconds of simulated time, moved on by `scan`. */
  now = 0;

  constructor(source: string) {
    this.tokens = tokenize(source);
    this.expect('PROGRAM');
    this.name = this.next().text;
    while (['VAR', 'VAR_INPUT', 'VAR_OUTPUT'].includes(this.peek().text)) {
      this.next();
      while (this.peek().text !== 'END_VAR') this.declaration();
      this.next();
    }
    this.body = this.statements(['END_PROGRAM']);
    this.expect('END_PROGRAM');
  }

  get(name: string): Value {
    const [base, member] = name.split('.');
    if (member !== undefined) return this.output(base, member);
    if (!this.variables.has(name)) throw new Error(`undefined variable ${name}`);
    return this.variables.get(name) as Value;
  }

  set(name: string, value: Value): this {
    if (!this.variables.has(name)) throw new Error(`undefined variable ${name}`);
    this.variables.set(name, value);
    return this;
  }

  /** Lets `elapsedMs` of simulated time pass, then runs the program once. */
  scan(elapsedMs = 0): this {
    this.now += elapsedMs;
    for (const statement of this.body) statement(this);
    return this;
  }

  private peek(): Token {
    return this.tokens[this.at];
  }

  private next(): Token {
    return this.tokens[this.at++];
  }

  private expect(text: string): void {
    const token = this.next();
    if (token.text !== text) throw new Error(`expected ${text}, found "${token.text}"`);
  }

  private declaration(): void {
    const name = this.next().text;
    this.expect(':');
    const type = this.next().text.toUpperCase();
    let initial: Value | undefined;
    if (this.peek().text === ':=') {
      this.next();
      initial = this.expression()(this);
    }
    this.expect(';');
    if (this.variables.has(name) || this.instances.has(name)) throw new Error(`duplicate definition of ${name}`);
    if (['TON', 'TOF', 'TP', 'CTU', 'CTD', 'R_TRIG', 'F_TRIG'].includes(type)) {
      this.instances.set(name, { type, outputs: { Q: false, ET: 0, CV: 0 }, state: { previous: false, cv: 0 } });
    } else {
      this.variables.set(name, initial ?? (type === 'BOOL' ? false : 0));
    }
  }

  private statements(terminators: string[]): Stmt[] {
    const list: Stmt[] = [];
    while (!terminators.includes(this.peek().text)) list.push(this.statement());
    return list;
  }

  private statement(): Stmt {
    if (this.peek().text === 'IF') {
      this.next();
      const condition = this.expression();
      this.expect('THEN');
      const body = this.statements(['END_IF']);
      this.expect('END_IF');
      this.expect(';');
      return (p) => {
        if (condition(p)) for (const s of body) s(p);
      };
    }
    const name = this.next().text;
    if (this.peek().text === '(') {
      this.next();
      const args: Record<string, Expr> = {};
      while (this.peek().text !== ')') {
        const pin = this.next().text;
        this.expect(':=');
        args[pin] = this.expression();
        if (this.peek().text === ',') this.next();
      }
      this.next();
      this.expect(';');
      if (!this.instances.has(name)) throw new Error(`call of ${name}, which is no declared instance`);
      return (p) => p.call(name, Object.fromEntries(Object.entries(args).map(([k, e]) => [k, e(p)])));
    }
    this.expect(':=');
    const value = this.expression();
    this.expect(';');
    if (!this.variables.has(name)) throw new Error(`assignment to undefined variable ${name}`);
    return (p) => p.variables.set(name, value(p));
  }

  private expression(level = 0): Expr {
    if (level === BINARY.length) return this.unary();
    let left = this.expression(level + 1);
    const [ops, apply] = BINARY[level];
    while (ops.includes(this.peek().text)) {
      const op = this.next().text;
      const a = left;
      const b = this.expression(level + 1);
      left = (p) => apply(a(p), b(p), op);
    }
    return left;
  }

  private unary(): Expr {
    const token = this.next();
    if (token.text === 'NOT') {
      const operand = this.unary();
      return (p) => !operand(p);
    }
    if (token.text === '-') {
      const operand = this.unary();
      return (p) => -Number(operand(p));
    }
    if (token.text === '(') {
      const inner = this.expression();
      this.expect(')');
      return inner;
    }
    if (token.kind === 'number') return () => Number(token.text);
    if (token.kind === 'time') return () => timeValue(token.text);
    if (token.text === 'TRUE' || token.text === 'FALSE') return () => token.text === 'TRUE';
    if (token.kind !== 'name') throw new Error(`unexpected "${token.text}"`);
    if (this.peek().text === '.') {
      this.next();
      const member = this.next().text;
      if (!this.instances.has(token.text)) throw new Error(`member of ${token.text}, which is no declared instance`);
      return (p) => p.output(token.text, member);
    }
    if (!this.variables.has(token.text)) throw new Error(`undefined identifier ${token.text}`);
    return (p) => p.variables.get(token.text) as Value;
  }

  private output(instance: string, member: string): Value {
    const found = this.instances.get(instance);
    if (found === undefined) throw new Error(`undefined instance ${instance}`);
    return found.outputs[member] ?? false;
  }

  private call(name: string, args: Record<string, Value>): void {
    const { type, outputs, state } = this.instances.get(name) as Instance;
    const input = Boolean(args.IN ?? args.CLK ?? args.CU ?? args.CD ?? false);
    const pt = Number(args.PT ?? 0);
    const elapsed = () => (state.start === undefined ? 0 : this.now - state.start);
    if (type === 'TON') {
      if (!input) state.start = undefined;
      else state.start ??= this.now;
      outputs.ET = input ? elapsed() : 0;
      outputs.Q = input && Number(outputs.ET) >= pt;
    } else if (type === 'TOF') {
      if (input) {
        state.start = undefined;
        outputs.Q = true;
        outputs.ET = 0;
      } else if (state.previous) {
        state.start = this.now;
      }
      if (!input && state.start !== undefined) {
        outputs.ET = elapsed();
        if (Number(outputs.ET) >= pt) outputs.Q = false;
      }
    } else if (type === 'TP') {
      if (input && !state.previous) {
        state.start = this.now;
        outputs.Q = true;
      }
      if (outputs.Q && state.start !== undefined) {
        outputs.ET = elapsed();
        if (Number(outputs.ET) >= pt) outputs.Q = false;
      }
    } else if (type === 'CTU' || type === 'CTD') {
      const up = type === 'CTU';
      const pv = Number(args.PV ?? 0);
      if (up ? args.R : args.LD) state.cv = up ? 0 : pv;
      else if (input && !state.previous) state.cv += up ? 1 : -1;
      outputs.CV = state.cv;
      outputs.Q = up ? state.cv >= pv : state.cv <= 0;
      if (up ? args.R : args.LD) outputs.Q = false;
    } else {
      outputs.Q = type === 'R_TRIG' ? input && !state.previous : !input && state.previous;
    }
    state.previous = input;
  }
}
