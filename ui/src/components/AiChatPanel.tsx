import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { errorCount, extractCodeBlocks, modelShortName, modelsOf, splitForDisplay } from '../ai/chat';
import { chatStream, sendChatMessage, validateAndApply, validationKey, type Validation } from '../ai/session';
import { useIdeStore } from '../store/ideStore';

const GREEN = '#22c55e';

// Long texts are shown as a column of pieces that the page lays out only when they are in view,
// so a huge answer neither freezes the page while it streams in nor when it is placed.
const PIECE_STYLE = 'content-visibility:auto;contain-intrinsic-size:auto 300px';

function LongText({ text }: { text: string }) {
  const pieces = useMemo(() => splitForDisplay(text), [text]);
  if (pieces.length <= 1) return <>{text}</>;
  return (
    <>
      {pieces.map((p, i) => (
        <div key={i} className="ai-text-piece">
          {p}
        </div>
      ))}
    </>
  );
}

/**
 * The answer as it streams in: finished pieces are added to the page once, as text, and only the
 * last piece is redrawn as it grows.
 */
function StreamedText({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const tail = useRef<HTMLDivElement | null>(null);
  const sealed = useRef(0);
  const shown = useRef('');
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!text.startsWith(shown.current)) {
      el.textContent = '';
      sealed.current = 0;
      tail.current = null;
    }
    shown.current = text;
    const pieces = splitForDisplay(text.slice(sealed.current));
    const last = pieces.pop() ?? '';
    for (const p of pieces) {
      const div = tail.current ?? document.createElement('div');
      div.textContent = p;
      div.setAttribute('style', PIECE_STYLE);
      if (!tail.current) el.appendChild(div);
      tail.current = null;
      sealed.current += p.length;
    }
    if (!tail.current) {
      tail.current = document.createElement('div');
      el.appendChild(tail.current);
    }
    tail.current.textContent = last;
  }, [text]);
  return <div ref={box} style={{ display: 'inline' }} />;
}

function CodeBlock({ code, validation, onValidate }: { code: string; validation?: Validation; onValidate: () => void }) {
  const result = validation?.result ?? null;
  const border = result ? (result.success ? GREEN : 'var(--danger)') : 'transparent';
  const errors = result && !result.success ? errorCount(result) : 0;
  return (
    <div className="ai-code" data-testid="ai-code-block">
      <pre style={{ border: `1px solid ${border}` }}>{code}</pre>
      <div style={{ display: 'flex', gap: 8, alignItems: 'center', marginTop: 4 }}>
        <button className="toolbar-btn primary" disabled={validation?.checking} onClick={onValidate}>
          {validation?.checking ? 'Validating...' : 'Validate & Apply'}
        </button>
        {result && !result.success && (
          <span style={{ color: 'var(--danger)' }}>
            {errors} {errors === 1 ? 'error' : 'errors'}
          </span>
        )}
        {result?.success && <span style={{ color: GREEN }}>Valid</span>}
      </div>
    </div>
  );
}

function AssistantCode({ content, validations, validate }: {
  content: string;
  validations: Record<string, Validation>;
  validate: (code: string) => void;
}) {
  const blocks = useMemo(() => extractCodeBlocks(content), [content]);
  return (
    <>
      {blocks.map((code, i) => (
        <CodeBlock key={i} code={code} validation={validations[validationKey(code)]} onValidate={() => validate(code)} />
      ))}
    </>
  );
}

export function AiChatPanel() {
  const messages = useIdeStore((s) => s.aiMessages);
  const provider = useIdeStore((s) => s.aiProvider);
  const model = useIdeStore((s) => s.aiModel);
  const streaming = useIdeStore((s) => s.aiStreaming);
  const endpoint = useIdeStore((s) => s.ollamaEndpoint);
  const apiKey = useIdeStore((s) => s.aiApiKey);
  const setProvider = useIdeStore((s) => s.setAiProvider);
  const setModel = useIdeStore((s) => s.setAiModel);
  const setEndpoint = useIdeStore((s) => s.setOllamaEndpoint);
  const setApiKey = useIdeStore((s) => s.setAiApiKey);
  const clear = useIdeStore((s) => s.clearAiMessages);
  useSyncExternalStore(chatStream.subscribe, chatStream.version);
  const streamed = chatStream.text();

  const [input, setInput] = useState('');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [validations, setValidations] = useState<Record<string, Validation>>({});
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [messages, streamed]);

  const send = () => {
    if (input.trim() === '' || chatStream.sending()) return;
    setSettingsOpen(false);
    setInput('');
    void sendChatMessage(input);
  };
  const validate = (code: string) =>
    void validateAndApply(code, (key, v) => setValidations((all) => ({ ...all, [key]: v })));
  const chooseProvider = (p: string) => {
    setProvider(p);
    const list = modelsOf(p);
    if (!list.includes(useIdeStore.getState().aiModel)) setModel(list[0]);
  };
  const providerLabel = provider === 'ollama' ? 'Ollama' : 'Claude';

  return (
    <div className="ai-panel" data-testid="ai-panel">
      <div className="ai-header">
        <span className="ai-title">AI Chat</span>
        <span className="ai-model">
          {providerLabel} / {modelShortName(model)}
        </span>
        <button
          className="io-btn"
          title="AI Settings"
          aria-label="AI Settings"
          style={settingsOpen ? { background: 'var(--border)' } : undefined}
          onClick={() => setSettingsOpen((o) => !o)}
        >
          ⚙
        </button>
      </div>
      {settingsOpen && (
        <div className="ai-settings">
          <label>
            Provider
            <select value={provider} onChange={(e) => chooseProvider(e.target.value)}>
              <option value="claude">Claude (Anthropic)</option>
              <option value="ollama">Ollama (Local)</option>
            </select>
          </label>
          {provider === 'claude' && (
            <label>
              API Key
              <input
                type="password"
                className="scan-cycle-input"
                placeholder="sk-ant-..."
                value={apiKey}
                autoComplete="off"
                onChange={(e) => setApiKey(e.target.value)}
              />
            </label>
          )}
          {provider === 'ollama' && (
            <label>
              Endpoint
              <input
                className="scan-cycle-input"
                placeholder="localhost:11434"
                value={endpoint}
                onChange={(e) => setEndpoint(e.target.value)}
              />
            </label>
          )}
          <label>
            Model
            <select value={model} onChange={(e) => setModel(e.target.value)}>
              {modelsOf(provider).map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
      <div className="ai-messages" data-testid="ai-messages">
        {messages.length === 0 && (
          <div style={{ color: 'var(--text-muted)' }}>
            <div>Ask me about PLC programming, debugging, or code generation.</div>
            {provider === 'claude' && (
              <div style={{ fontSize: 10, opacity: 0.7, marginTop: 6 }}>
                Note: your PLC source code will be sent to Anthropic's API.
              </div>
            )}
          </div>
        )}
        {messages.map((m, i) => {
          const last = i === messages.length - 1;
          const live = last && streaming && m.content === '';
          return (
            <div key={i} className="ai-message" data-role={m.role}>
              <div className="ai-role">{m.role === 'user' ? 'You' : 'AI'}</div>
              {live ? (
                <div className="ai-content" data-testid="ai-streaming">
                  {streamed === '' ? <span style={{ color: 'var(--text-muted)' }}>Thinking...</span> : <StreamedText text={streamed} />}
                  <span className="cursor-blink">|</span>
                </div>
              ) : (
                <div className="ai-content">
                  <LongText text={m.content} />
                </div>
              )}
              {m.role === 'assistant' && m.content !== '' && (
                <AssistantCode content={m.content} validations={validations} validate={validate} />
              )}
            </div>
          );
        })}
        <div ref={end} />
      </div>
      <div className="ai-input">
        <textarea
          rows={2}
          aria-label="Message"
          placeholder={`Ask ${providerLabel}...`}
          value={input}
          disabled={streaming}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <div style={{ display: 'flex', gap: 6 }}>
          <button className="toolbar-btn primary" disabled={streaming || input.trim() === ''} onClick={send}>
            {streaming ? 'Streaming...' : 'Send'}
          </button>
          <button className="toolbar-btn" onClick={clear}>
            Clear
          </button>
        </div>
      </div>
    </div>
  );
}
