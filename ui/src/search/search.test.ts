import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_PROGRAM } from '../store/defaults';
import { findReferencesIn, LINE_TEXT_LIMIT, searchFiles, type SearchFile } from './search';
import { SearchRunner } from './runner';

const file = (content: string, name = 'Main.st', path = name): SearchFile => ({ name, path, content });
const main = file(DEFAULT_PROGRAM);

describe('searchFiles', () => {
  it.each([
    // query, regex, content, expected [line, col] pairs
    ['end_if', false, DEFAULT_PROGRAM, [[9, 5], [13, 5]]],
    ['counter', false, '    counter := 1;', [[1, 5]]],
    ['a.b', false, 'axb\na.b', [[2, 1]]],
    ['a.b', true, 'axb\na.b', [[1, 1], [2, 1]]],
    ['(', true, 'f(x)', []],
    ['(', false, 'f(x)', [[1, 2]]],
    ['   ', false, 'a   b', []],
    ['', true, 'abc', []],
    // An empty match is a hit and the search moves on by one character.
    ['x*', true, 'ab', [[1, 1], [1, 2], [1, 3]]],
    ['^', true, 'a\n\nb', [[1, 1], [2, 1], [3, 1]]],
    ['b$', true, 'ab\nbb\nba', [[1, 2], [2, 2]]],
    // A pattern that could span lines in the whole text still matches line by line.
    ['a\\s*b', true, 'xa\nab\na b', [[2, 1], [3, 1]]],
    ['(?<![\\s\\S])b', true, 'ab\nb', [[2, 1]]],
  ] as const)('%s (regex %s)', (query, regex, content, expected) => {
    const hits = searchFiles([file(content)], query, regex);
    expect(hits.map((h) => [h.line, h.col])).toEqual(expected);
  });

  it('ignores case, trims the line and carries name and path', () => {
    const hits = searchFiles([file('x', 'Main.st'), file('  IF A THEN  ', 'Main.st', '/p/Main.st')], 'if a', false);
    expect(hits).toEqual([{ file: 'Main.st', path: '/p/Main.st', line: 1, col: 3, text: 'IF A THEN' }]);
  });

  it('stops past 200 hits, across files', () => {
    const many = Array.from({ length: 150 }, () => 'y := x + 1;').join('\n');
    const hits = searchFiles([file(many, 'A.st'), file(many, 'B.st')], 'x', false);
    expect(hits).toHaveLength(201);
    expect(hits[200].file).toBe('B.st');
    expect(searchFiles([file(many)], 'x*', true)).toHaveLength(201);
  });

  it('keeps a window of a huge line around its match', () => {
    const line = 'a'.repeat(5_000_000) + 'NEEDLE' + 'b'.repeat(100);
    const [hit] = searchFiles([file(line)], 'needle', false);
    expect(hit.col).toBe(5_000_001);
    expect(hit.text.length).toBeLessThanOrEqual(LINE_TEXT_LIMIT);
    expect(hit.text).toContain('NEEDLE');
  });
});

describe('findReferencesIn', () => {
  it('lists declaration, writes and reads of the default program', () => {
    const refs = findReferencesIn([main], 'counter');
    expect(refs.map((r) => [r.line, r.kind])).toEqual([
      [3, 'declare'],
      [8, 'write'],
      [8, 'read'],
      [11, 'read'],
      [12, 'write'],
    ]);
    expect(refs[0]).toMatchObject({ file: 'Main.st', path: 'Main.st', context: 'counter : INT := 0;' });
    expect(findReferencesIn([main], 'Counter')).toEqual([]);
    expect(findReferencesIn([main], '  ')).toEqual([]);
  });

  it.each([
    ['x := 5;', ['write']],
    ['y := x;', ['read']],
    ['IF a THEN x := 1; END_IF;', ['read']],
    ['a := 1; x := x;', ['write', 'read']],
    ['xx := x2;', []],
  ])('%s', (line, kinds) => {
    expect(findReferencesIn([file(line)], 'x').map((r) => r.kind)).toEqual(kinds);
  });

  it('stops past 100 references', () => {
    const text = Array.from({ length: 300 }, () => 'y := x;').join('\n');
    expect(findReferencesIn([file(text)], 'x')).toHaveLength(101);
  });
});

// A worker stand-in that answers through the real search, or never.
class FakeWorker {
  files: SearchFile[] = [];
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  terminated = false;
  messages: unknown[] = [];
  constructor(private readonly answer: boolean) {}
  postMessage(msg: { type: string; count?: number; changed?: [number, SearchFile][]; id?: number; query?: string; useRegex?: boolean }) {
    this.messages.push(msg);
    if (msg.type === 'sync') {
      this.files.length = msg.count!;
      for (const [i, f] of msg.changed!) this.files[i] = f;
    } else if (this.answer) {
      const hits = searchFiles(this.files, msg.query!, msg.useRegex!);
      queueMicrotask(() => this.onmessage?.({ data: { id: msg.id, hits } } as MessageEvent));
    }
  }
  terminate() {
    this.terminated = true;
  }
}

describe('SearchRunner', () => {
  it('sends only the files that changed', async () => {
    const w = new FakeWorker(true);
    const runner = new SearchRunner(() => w as unknown as Worker);
    const a = file('alpha', 'A.st');
    const b = file('beta', 'B.st');
    await runner.search([a, b], 'a', false);
    const b2 = { ...b, content: 'beta alpha' };
    const outcome = await runner.search([a, b2], 'alpha', false);
    expect(outcome).toMatchObject({ kind: 'hits' });
    const syncs = w.messages.filter((m) => (m as { type: string }).type === 'sync') as { changed: [number][] }[];
    expect(syncs.map((s) => s.changed.map(([i]) => i))).toEqual([[0, 1], [1]]);
    await runner.search([a, b2], 'beta', false);
    expect(w.messages.filter((m) => (m as { type: string }).type === 'sync')).toHaveLength(2);
  });

  it('stops a search after the time limit and starts a fresh worker for the next', async () => {
    vi.useFakeTimers();
    try {
      const workers: FakeWorker[] = [];
      let answering = false;
      const runner = new SearchRunner(() => {
        const w = new FakeWorker(answering);
        workers.push(w);
        return w as unknown as Worker;
      });
      const stuck = runner.search([file('aaaa')], '(a+)+$', true);
      await vi.advanceTimersByTimeAsync(2000);
      expect(await stuck).toEqual({ kind: 'stopped' });
      expect(workers[0].terminated).toBe(true);
      answering = true;
      const next = await runner.search([file('aaaa')], 'a', false);
      expect(next).toMatchObject({ kind: 'hits' });
      expect(workers).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a newer search wins over one still running', async () => {
    const workers: FakeWorker[] = [];
    const runner = new SearchRunner(() => {
      const w = new FakeWorker(workers.length > 0);
      workers.push(w);
      return w as unknown as Worker;
    });
    const first = runner.search([file('ab')], 'a', false);
    const second = runner.search([file('ab')], 'b', false);
    expect(await first).toEqual({ kind: 'superseded' });
    expect(await second).toMatchObject({ kind: 'hits', hits: [{ col: 2 }] });
    expect(workers[0].terminated).toBe(true);
  });
});
