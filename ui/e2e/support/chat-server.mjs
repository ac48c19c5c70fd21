// A scripted chat server on 127.0.0.1: the local LLM server's NDJSON stream at /api/chat and the
// cloud API's server-sent events at /v1/messages, sending the answer in delayed pieces.

import { createServer } from 'node:http';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startChatServer() {
  const requests = [];
  const state = {
    // What the next requests answer: pieces of text, a pause before each, or an error status.
    script: { pieces: ['Hello'], delayMs: 0 },
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      let json = null;
      try {
        json = JSON.parse(body);
      } catch {
        json = null;
      }
      requests.push({ path: req.url, headers: req.headers, body: json });
      const { pieces = [], delayMs = 0, status, errorBody } = state.script;
      if (status) {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(errorBody ?? '{"error":"scripted"}');
        return;
      }
      if (req.url === '/api/chat') {
        res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
        for (const p of pieces) {
          await sleep(delayMs);
          res.write(JSON.stringify({ message: { role: 'assistant', content: p }, done: false }) + '\n');
        }
        res.end(JSON.stringify({ message: { role: 'assistant', content: '' }, done: true }) + '\n');
      } else if (req.url === '/v1/messages') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write('event: message_start\ndata: {"type":"message_start"}\n\n');
        for (const p of pieces) {
          await sleep(delayMs);
          const delta = { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: p } };
          res.write(`event: content_block_delta\ndata: ${JSON.stringify(delta)}\n\n`);
        }
        res.end('event: message_stop\ndata: {"type":"message_stop"}\n\n');
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    answer(script) {
      state.script = script;
    },
    close: () => new Promise((r) => server.close(r)),
  };
}
