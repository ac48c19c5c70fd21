// CodeMirror pieces of the Structured Text editor.

import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands';
import {
  bracketMatching,
  defaultHighlightStyle,
  foldGutter,
  foldKeymap,
  HighlightStyle,
  indentOnInput,
  LanguageSupport,
  LRLanguage,
  syntaxHighlighting,
} from '@codemirror/language';
import { linter, lintGutter, lintKeymap, type Diagnostic as CmDiagnostic } from '@codemirror/lint';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { EditorState, RangeSet, RangeSetBuilder, StateEffect, StateField, type Extension } from '@codemirror/state';
import {
  crosshairCursor,
  Decoration,
  drawSelection,
  EditorView,
  gutter,
  GutterMarker,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  rectangularSelection,
  ViewPlugin,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import { tags as t } from '@lezer/highlight';
import { invoke } from '../bridge';
import type { CompileResult } from '../store/types';
import { parser } from './iecst.grammar';
import { completionEntries, findDeclarationLine, mapDiagnostics, scanLine, wordAt } from './logic';

export const iecstLanguage = LRLanguage.define({
  name: 'iecst',
  parser,
  languageData: {
    commentTokens: { line: '//', block: { open: '(*', close: '*)' } },
    closeBrackets: { brackets: ['(', '[', "'"] },
  },
});

export function iecst(): LanguageSupport {
  return new LanguageSupport(iecstLanguage);
}

export const stHighlightStyle = HighlightStyle.define([
  { tag: [t.keyword, t.definitionKeyword, t.controlKeyword], color: '#c678dd', fontWeight: 'bold' },
  { tag: t.operatorKeyword, color: '#56b6c2' },
  { tag: t.typeName, color: '#e5c07b' },
  { tag: t.variableName, color: '#61afef' },
  { tag: t.number, color: '#d19a66' },
  { tag: t.string, color: '#98c379' },
  { tag: t.atom, color: '#d19a66' },
  { tag: t.comment, color: '#5c6370', fontStyle: 'italic' },
  { tag: t.operator, color: '#56b6c2' },
  { tag: t.punctuation, color: '#abb2bf' },
  { tag: t.separator, color: '#abb2bf' },
]);

export const stBaseTheme = EditorView.baseTheme({
  '.st-kw': { color: '#c678dd', fontWeight: 'bold' },
  '.st-type': { color: '#e5c07b' },
  '.st-atom': { color: '#d19a66' },
  '.st-num': { color: '#d19a66' },
  '.st-str': { color: '#98c379' },
  '.st-cmt': { color: '#5c6370', fontStyle: 'italic' },
  '.st-id': { color: '#61afef' },
  '.st-addr': { color: '#61afef' },
  '.st-op': { color: '#56b6c2' },
  '.st-punct': { color: '#abb2bf' },
});

const markCache = new Map<string, Decoration>();
function markOf(cls: string): Decoration {
  let m = markCache.get(cls);
  if (!m) {
    m = Decoration.mark({ class: cls });
    markCache.set(cls, m);
  }
  return m;
}

function scanDocument(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  const doc = view.state.doc;
  for (let n = 1; n <= doc.lines; n++) {
    const line = doc.line(n);
    for (const m of scanLine(line.text)) builder.add(line.from + m.from, line.from + m.to, markOf(m.cls));
  }
  return builder.finish();
}

export const stHighlighter = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = scanDocument(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = scanDocument(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);

export function stCompletionSource(context: CompletionContext): CompletionResult | null {
  const word = context.matchBefore(/[A-Za-z0-9_]*/);
  if (!word || (word.from === word.to && !context.explicit)) return null;
  return { from: word.from, options: completionEntries(word.text) };
}

/** Live diagnostics: a check-only compile that leaves the last build's program in place. */
export async function stLintSource(view: EditorView): Promise<CmDiagnostic[]> {
  const text = view.state.doc.toString();
  if (!text.trim()) return [];
  let result: CompileResult;
  try {
    result = await invoke<CompileResult>('compile_source', { source: text, fileName: 'untitled.st', checkOnly: true });
  } catch {
    return [];
  }
  return mapDiagnostics(text, result?.diagnostics ?? []).map((r) => ({
    from: r.from,
    to: r.to,
    severity: r.severity,
    message: r.message,
    source: r.source,
  }));
}

export const gotoDeclaration = EditorView.domEventHandlers({
  mousedown(event, view) {
    if (event.button !== 0 || !(event.ctrlKey || event.metaKey)) return false;
    const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
    if (pos === null) return false;
    const text = view.state.doc.toString();
    const found = wordAt(text, pos);
    if (!found) return false;
    event.preventDefault();
    const line = findDeclarationLine(text, found.word);
    if (line !== null) {
      const at = view.state.doc.line(line).from;
      view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
    }
    return true;
  },
});

export class BreakpointMarker extends GutterMarker {
  toDOM() {
    const e = document.createElement('span');
    e.className = 'breakpoint-marker';
    return e;
  }
  eq(other: GutterMarker) {
    return other instanceof BreakpointMarker;
  }
}

export class ExecutionLineMarker extends GutterMarker {
  toDOM() {
    const e = document.createElement('span');
    e.className = 'execution-line-marker';
    return e;
  }
  eq(other: GutterMarker) {
    return other instanceof ExecutionLineMarker;
  }
}

const breakpointMarker = new BreakpointMarker();
const executionMarker = new ExecutionLineMarker();

export const setBreakpointsEffect = StateEffect.define<number[]>();
export const setExecutionLineEffect = StateEffect.define<number | null>();

interface BreakpointState {
  lines: number[];
  current: number | null;
  markers: RangeSet<GutterMarker>;
}

function buildMarkers(state: EditorState, lines: number[], current: number | null): RangeSet<GutterMarker> {
  const doc = state.doc;
  const ranges: { from: number; marker: GutterMarker; order: number }[] = [];
  for (const n of [...lines].sort((a, b) => a - b)) {
    if (n >= 1 && n <= doc.lines) ranges.push({ from: doc.line(n).from, marker: breakpointMarker, order: 0 });
  }
  if (current !== null && current >= 1 && current <= doc.lines) {
    ranges.push({ from: doc.line(current).from, marker: executionMarker, order: 1 });
  }
  ranges.sort((a, b) => a.from - b.from || a.order - b.order);
  return RangeSet.of(ranges.map((r) => r.marker.range(r.from)));
}

/** The gutter markers, built from the store's lines (which stay put when text moves). */
export function breakpointField(initialLines: number[], initialCurrent: number | null) {
  return StateField.define<BreakpointState>({
    create: (state) => ({
      lines: initialLines,
      current: initialCurrent,
      markers: buildMarkers(state, initialLines, initialCurrent),
    }),
    update(value, tr) {
      let { lines, current } = value;
      let changed = tr.docChanged;
      for (const e of tr.effects) {
        if (e.is(setBreakpointsEffect)) {
          lines = e.value;
          changed = true;
        } else if (e.is(setExecutionLineEffect)) {
          current = e.value;
          changed = true;
        }
      }
      if (!changed) return value;
      return { lines, current, markers: buildMarkers(tr.state, lines, current) };
    },
    // The line where execution stands is highlighted too, so it reads at a breakpoint as well.
    provide: (f) =>
      EditorView.decorations.compute([f], (state) => {
        const { current } = state.field(f);
        if (current === null || current < 1 || current > state.doc.lines) return Decoration.none;
        return Decoration.set([executionLineDecoration.range(state.doc.line(current).from)]);
      }),
  });
}

const executionLineDecoration = Decoration.line({ class: 'cm-execution-line' });

export function breakpointGutter(
  field: StateField<BreakpointState>,
  toggle: (line: number) => void,
): Extension {
  return gutter({
    class: 'breakpoint-gutter',
    markers: (view) => view.state.field(field).markers,
    initialSpacer: () => breakpointMarker,
    renderEmptyElements: true,
    domEventHandlers: {
      mousedown(view, block) {
        toggle(view.state.doc.lineAt(block.from).number);
        return true;
      },
    },
  });
}

export const stEditorTheme = EditorView.theme({
  '&': { height: '100%', fontSize: '13px' },
  '.cm-content': {
    fontFamily: '"SF Mono", "Fira Code", "Cascadia Code", monospace',
    lineHeight: '1.6',
    padding: '12px 0',
  },
  '.cm-gutters': {
    backgroundColor: 'var(--card)',
    color: 'var(--text-muted)',
    border: 'none',
    borderRight: '1px solid var(--border)',
  },
  '.cm-activeLineGutter': { backgroundColor: 'var(--border)' },
  '.cm-activeLine': { backgroundColor: 'rgba(255, 255, 255, 0.03)' },
  '.cm-cursor': { borderLeftColor: 'var(--accent)' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground': {
    backgroundColor: 'rgba(34, 197, 94, 0.15) !important',
  },
  '.cm-lint-marker': { fontSize: '12px' },
  '.cm-tooltip': { backgroundColor: 'var(--card)', border: '1px solid var(--border)', borderRadius: '6px' },
  '.cm-tooltip-autocomplete ul li': { padding: '4px 8px' },
  '.cm-completionLabel': { fontFamily: '"SF Mono", monospace', fontSize: '12px' },
  '.cm-foldGutter': { color: 'var(--text-muted)' },
});

export interface EditorHooks {
  breakpoints: number[];
  currentLine: number | null;
  toggleBreakpoint: (line: number) => void;
  onChange: (text: string) => void;
}

export function stExtensions(hooks: EditorHooks): { extensions: Extension[]; field: StateField<BreakpointState> } {
  const field = breakpointField(hooks.breakpoints, hooks.currentLine);
  const extensions: Extension[] = [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    foldGutter(),
    drawSelection(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    bracketMatching(),
    closeBrackets(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    keymap.of([
      ...closeBracketsKeymap,
      ...defaultKeymap,
      ...searchKeymap,
      ...historyKeymap,
      ...foldKeymap,
      ...lintKeymap,
      { key: 'Tab', run: indentMore, shift: indentLess },
    ]),
    iecst(),
    syntaxHighlighting(stHighlightStyle),
    stBaseTheme,
    stHighlighter,
    autocompletion({ override: [stCompletionSource], defaultKeymap: true }),
    keymap.of(completionKeymap),
    linter(stLintSource, { delay: 500 }),
    gotoDeclaration,
    lintGutter(),
    field,
    breakpointGutter(field, hooks.toggleBreakpoint),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) hooks.onChange(u.state.doc.toString());
    }),
    stEditorTheme,
  ];
  return { extensions, field };
}
