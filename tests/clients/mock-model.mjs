// A stand-in for the Anthropic Messages API on 127.0.0.1, for driving the real hosts (Claude Code,
// GitHub Copilot with its Anthropic provider) without a model and without the network.
//
//   const model = await startMockModel({
//     main: [reply(text('Hello')), (req) => reply(toolUse('Read', { file_path: '/x' }))],
//     side: () => reply(text('A title')),
//   });
//   ... run the host with ANTHROPIC_BASE_URL=model.url ...
//   model.requests           every request as it came in, newest last
//   await model.close();
//
// What it answers:
//   POST /v1/messages               a scripted reply, streamed (SSE) when the body asks for it, else JSON
//   POST /v1/messages/count_tokens  {"input_tokens": <a rough count of the body>}
//   anything else                   404, logged like every other request
//
// Replies are scripted per channel. A request goes to the channel that `route(request)` names; by
// default a request that offers tools is "main" (the conversation and the agents it starts) and
// one that offers none is "side" (titles, summaries, the hosts' small model calls), so that a
// host's side calls never eat the conversation's script. A channel's script is an array used as a
// queue (each entry a reply or a function of the request that returns one) or a function called
// for every request of the channel. When a channel's queue is empty the request gets a short text
// reply and lands in `model.unscripted`, so a test can say what ran out instead of hanging.

import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

// ---------------------------------------------------------------------------------------------
// Building replies

export const text = (t) => ({ type: 'text', text: String(t) });
export const thinking = (t) => ({ type: 'thinking', thinking: String(t), signature: `sig-${crypto.randomBytes(8).toString('hex')}` });
export const toolUse = (name, input = {}, id) => ({
  type: 'tool_use',
  id: id ?? `toolu_mock_${crypto.randomBytes(9).toString('hex')}`,
  name,
  input,
});

// A reply of content blocks; stop_reason is "tool_use" when any block is a tool call, else "end_turn".
export function reply(...blocks) {
  const content = blocks.flat().map((b) => (typeof b === 'string' ? text(b) : b));
  return { content, stop_reason: content.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn' };
}

// ---------------------------------------------------------------------------------------------
// Reading requests

// The text of a message's content (a string, or the text of its text blocks), joined by newlines.
export function contentText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((b) => {
      if (!b || typeof b !== 'object') return '';
      if (b.type === 'text') return b.text ?? '';
      if (b.type === 'tool_result') return contentText(b.content);
      return '';
    })
    .join('\n');
}

// Every text of a request: the system prompt and every message, tool results included.
export function requestText(body) {
  const parts = [];
  if (typeof body?.system === 'string') parts.push(body.system);
  else if (Array.isArray(body?.system)) parts.push(contentText(body.system));
  for (const m of body?.messages ?? []) parts.push(contentText(m.content));
  return parts.join('\n');
}

// The tool_result blocks of the request's last message (what the host answered to the last tool calls).
export function lastToolResults(body) {
  const last = body?.messages?.at(-1);
  if (!last || !Array.isArray(last.content)) return [];
  return last.content.filter((b) => b && b.type === 'tool_result');
}

// The text of a tool_result block.
export const resultText = (block) => contentText(block?.content);

// The tool calls of the request's last assistant message, each with the result the host sent back
// for it in the message after: [{ name, input, id, result, isError }].
export function lastToolCalls(body) {
  const messages = body?.messages ?? [];
  const results = lastToolResults(body);
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'assistant' || !Array.isArray(m.content)) continue;
    return m.content
      .filter((b) => b && b.type === 'tool_use')
      .map((b) => {
        const r = results.find((x) => x.tool_use_id === b.id);
        return { name: b.name, input: b.input, id: b.id, result: r ? resultText(r) : undefined, isError: !!r?.is_error };
      });
  }
  return [];
}

// The text of the request's last user message.
export function lastUserText(body) {
  const users = (body?.messages ?? []).filter((m) => m.role === 'user');
  return contentText(users.at(-1)?.content);
}

// The text of every message after the request's last assistant message: what the host sent since
// the model last spoke (the person's prompt, the hooks' additions, which this host sends in
// messages of role "system" too, and tool results).
export function sinceAssistant(body) {
  const messages = body?.messages ?? [];
  let i = messages.length;
  while (i > 0 && messages[i - 1].role !== 'assistant') i--;
  return messages
    .slice(i)
    .map((m) => contentText(m.content))
    .join('\n');
}

// The names of the tools a request offers.
export const toolNames = (body) => (Array.isArray(body?.tools) ? body.tools.map((t) => t.name).filter(Boolean) : []);

export function defaultRoute(req) {
  return toolNames(req.body).length > 0 ? 'main' : 'side';
}

// ---------------------------------------------------------------------------------------------
// The server

const roughTokens = (value) => Math.max(1, Math.ceil(JSON.stringify(value ?? '').length / 4));

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

// Splits a text into a few pieces, so the host assembles a reply from several deltas.
function pieces(s, n = 3) {
  if (s.length < n * 2) return [s];
  const size = Math.ceil(s.length / n);
  const out = [];
  for (let i = 0; i < s.length; i += size) out.push(s.slice(i, i + size));
  return out;
}

function streamReply(res, message) {
  res.writeHead(200, {
    'content-type': 'text/event-stream; charset=utf-8',
    'cache-control': 'no-cache',
    connection: 'keep-alive',
    'request-id': `req_mock_${crypto.randomBytes(6).toString('hex')}`,
  });
  sse(res, 'message_start', {
    type: 'message_start',
    message: { ...message, content: [], stop_reason: null, stop_sequence: null, usage: { ...message.usage, output_tokens: 1 } },
  });
  sse(res, 'ping', { type: 'ping' });
  message.content.forEach((block, index) => {
    if (block.type === 'text') {
      sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      for (const p of pieces(block.text)) {
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: p } });
      }
    } else if (block.type === 'thinking') {
      sse(res, 'content_block_start', {
        type: 'content_block_start',
        index,
        content_block: { type: 'thinking', thinking: '', signature: '' },
      });
      for (const p of pieces(block.thinking)) {
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'thinking_delta', thinking: p } });
      }
      sse(res, 'content_block_delta', {
        type: 'content_block_delta',
        index,
        delta: { type: 'signature_delta', signature: block.signature },
      });
    } else if (block.type === 'tool_use') {
      sse(res, 'content_block_start', {
        type: 'content_block_start',
        index,
        content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} },
      });
      for (const p of pieces(JSON.stringify(block.input ?? {}))) {
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: p } });
      }
    }
    sse(res, 'content_block_stop', { type: 'content_block_stop', index });
  });
  sse(res, 'message_delta', {
    type: 'message_delta',
    delta: { stop_reason: message.stop_reason, stop_sequence: null },
    usage: { output_tokens: message.usage.output_tokens },
  });
  sse(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

// Starts the mock on 127.0.0.1 on a free port. Options:
//   main, side, ...   the script of each channel (array queue or function), by channel name
//   route(req)        the channel of a request (default: defaultRoute)
//   logFile           a file each request is appended to as a JSON line (optional)
//   delayMs           wait this long before answering each /v1/messages request (default 0)
//   onRequest(req)    called with each request once it is answered
//   limit             past this many /v1/messages requests every one is answered with a plain text
//                     and lands in `unscripted`, so a script that loops a host ends (default 100)
export async function startMockModel({ route = defaultRoute, logFile, delayMs = 0, onRequest, limit = 100, ...scripts } = {}) {
  const channels = new Map();
  const setScript = (name, script) => channels.set(name, Array.isArray(script) ? [...script] : script);
  for (const [name, script] of Object.entries(scripts)) setScript(name, script);

  const requests = [];
  const unscripted = [];
  const errors = [];

  let answered = 0;
  function nextReply(req) {
    if (++answered > limit) {
      unscripted.push(req);
      return reply(text(`(mock model: more than ${limit} requests; stopping)`));
    }
    const script = channels.get(req.channel);
    let entry;
    if (typeof script === 'function') entry = script;
    else if (Array.isArray(script) && script.length > 0) entry = script.shift();
    if (entry === undefined) {
      unscripted.push(req);
      return reply(text(`(mock model: nothing scripted for the ${req.channel} channel)`));
    }
    let r = typeof entry === 'function' ? entry(req.body, req) : entry;
    if (typeof r === 'string') r = reply(text(r));
    if (!r || !Array.isArray(r.content)) throw new Error(`the ${req.channel} script gave no reply: ${JSON.stringify(r)}`);
    return r;
  }

  const server = http.createServer((request, res) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      const url = new URL(request.url, 'http://127.0.0.1');
      const req = {
        n: requests.length,
        at: Date.now(),
        method: request.method,
        path: url.pathname,
        headers: request.headers,
        body,
        channel: null,
        status: 0,
      };
      requests.push(req);
      const finish = () => {
        onRequest?.(req);
        if (logFile) {
          try {
            fs.appendFileSync(logFile, `${JSON.stringify({ ...req, headers: undefined })}\n`);
          } catch {}
        }
      };
      try {
        if (request.method === 'POST' && url.pathname === '/v1/messages/count_tokens') {
          req.status = 200;
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ input_tokens: roughTokens(body) }));
        } else if (request.method === 'POST' && url.pathname === '/v1/messages') {
          req.channel = route(req) ?? 'main';
          const r = nextReply(req);
          req.reply = r;
          if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
          const message = {
            id: `msg_mock_${crypto.randomBytes(9).toString('hex')}`,
            type: 'message',
            role: 'assistant',
            model: body?.model ?? 'mock-model',
            content: r.content,
            stop_reason: r.stop_reason ?? 'end_turn',
            stop_sequence: null,
            usage: {
              input_tokens: roughTokens(body?.messages),
              output_tokens: roughTokens(r.content),
              cache_creation_input_tokens: 0,
              cache_read_input_tokens: 0,
            },
          };
          req.status = 200;
          if (body?.stream) streamReply(res, message);
          else {
            res.writeHead(200, { 'content-type': 'application/json' });
            res.end(JSON.stringify(message));
          }
        } else {
          req.status = 404;
          res.writeHead(404, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: `mock model: no ${request.method} ${url.pathname}` } }));
        }
      } catch (error) {
        errors.push({ req, error });
        req.status = 500;
        if (!res.headersSent) res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ type: 'error', error: { type: 'api_error', message: `mock model: ${error.message}` } }));
      }
      finish();
    });
  });
  // Hosts keep connections alive; close() must not wait for them.
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    unscripted,
    errors,
    setScript,
    // The /v1/messages requests of a channel (all channels without one).
    messages: (channel) => requests.filter((r) => r.path === '/v1/messages' && (!channel || r.channel === channel)),
    // The requests answered 404.
    notFound: () => requests.filter((r) => r.status === 404),
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// Run on its own (`node mock-model.mjs`) it answers every main request with a short text and logs
// each request to standard error: for trying a host by hand.
if (import.meta.url === `file://${process.argv[1]}`) {
  const model = await startMockModel({
    main: () => reply(text('Mock model here.')),
    side: () => reply(text('Mock title')),
    onRequest: (r) => process.stderr.write(`${r.method} ${r.path} ${r.status} ${r.channel ?? ''} ${r.body?.model ?? ''}\n`),
  });
  process.stderr.write(`mock model on ${model.url}\n`);
}
