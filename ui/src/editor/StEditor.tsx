import { useEffect, useRef } from 'react';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { useIdeStore } from '../store/ideStore';
import { setBreakpointsEffect, setExecutionLineEffect, stExtensions } from './extensions';

export interface StEditorProps {
  value: string;
  onChange: (text: string) => void;
}

/** The Structured Text editor; it knows nothing of files, only the text it shows. */
export function StEditor({ value, onChange }: StEditorProps) {
  const container = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    const store = useIdeStore.getState();
    const { extensions } = stExtensions({
      breakpoints: store.breakpoints,
      currentLine: store.currentExecutionLine,
      toggleBreakpoint: (line) => {
        const s = useIdeStore.getState();
        if (s.breakpoints.includes(line)) s.removeBreakpoint(line);
        else s.addBreakpoint(line);
      },
      onChange: (text) => onChangeRef.current(text),
    });
    const view = new EditorView({
      state: EditorState.create({ doc: value, extensions }),
      parent: container.current!,
    });
    viewRef.current = view;
    const unsubscribe = useIdeStore.subscribe((s, prev) => {
      const effects = [];
      if (s.breakpoints !== prev.breakpoints) effects.push(setBreakpointsEffect.of(s.breakpoints));
      if (s.currentExecutionLine !== prev.currentExecutionLine)
        effects.push(setExecutionLineEffect.of(s.currentExecutionLine));
      if (effects.length) view.dispatch({ effects });
    });
    const onGoto = (e: Event) => {
      const line = Number((e as CustomEvent<{ line: number }>).detail?.line);
      if (!Number.isFinite(line)) return;
      const n = Math.min(Math.max(Math.trunc(line), 1), view.state.doc.lines);
      view.dispatch({ selection: { anchor: view.state.doc.line(n).from }, scrollIntoView: true });
      view.focus();
    };
    window.addEventListener('editor-goto', onGoto);
    return () => {
      window.removeEventListener('editor-goto', onGoto);
      unsubscribe();
      view.destroy();
      viewRef.current = null;
    };
    // The editor is made once per mount; later values arrive through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    const current = view.state.doc.toString();
    if (current !== value) view.dispatch({ changes: { from: 0, to: current.length, insert: value } });
  }, [value]);

  return <div className="st-editor-container" style={{ height: '100%' }} ref={container} />;
}
