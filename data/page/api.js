// The page's only way to the engine: the JSON API served beside it. Every answer carries
// "ok": true, or is a refusal {"ok": false, "refuse": sentence}, which becomes a Refusal whose
// message is that sentence as the server wrote it. A server that cannot be reached at all is an
// Unreachable, which the page shows as a banner while it keeps retrying.

// The largest transcript the server accepts, and the largest body it reads.
export const MAX_BYTES = 20 * 1024 * 1024;
export const MAX_BODY = MAX_BYTES + 1024 * 1024;
export const REFUSE_TOO_LARGE = 'This file is larger than 20 MB.';

export class Refusal extends Error {
  constructor(sentence, status) {
    super(sentence || 'The server refused without giving a reason.');
    this.name = 'Refusal';
    this.status = status;
  }
}

export class Unreachable extends Error {
  constructor() {
    super('The quarn server is not answering.');
    this.name = 'Unreachable';
  }
}

// An answer that is neither a result nor a refusal (an empty or unreadable body).
export class BadAnswer extends Error {
  constructor(status, path) {
    super(`The server answered ${path} with status ${status} and no readable answer.`);
    this.name = 'BadAnswer';
    this.status = status;
  }
}

async function request(method, path, { body, headers, signal } = {}) {
  let res;
  try {
    res = await fetch(path, { method, body, headers, signal, cache: 'no-store', credentials: 'same-origin' });
  } catch (error) {
    if (error && error.name === 'AbortError') throw error;
    throw new Unreachable();
  }
  let text;
  try {
    text = await res.text();
  } catch (error) {
    if (error && error.name === 'AbortError') throw error;
    throw new Unreachable();
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new BadAnswer(res.status, path.split('?')[0]);
  }
  if (data && typeof data === 'object' && data.ok === false) {
    throw new Refusal(typeof data.refuse === 'string' ? data.refuse : '', res.status);
  }
  if (!res.ok || !data || typeof data !== 'object') throw new BadAnswer(res.status, path.split('?')[0]);
  return data;
}

const enc = encodeURIComponent;
const get = (path, opts) => request('GET', path, opts);
const postJson = (path, body, opts = {}) =>
  request('POST', path, {
    ...opts,
    body: JSON.stringify(body),
    headers: { 'Content-Type': 'application/json' },
  });

// A header value must be printable ASCII; any other file name goes percent-encoded.
function headerName(name) {
  return /^[\x20-\x7e]*$/.test(name) ? name : enc(name);
}

export const api = {
  health: (opts) => get('/api/health', opts),
  state: (sessionId, opts) => get(`/api/state?session=${enc(sessionId || '')}`, opts),
  sessions: (host = 'all') => get(`/api/sessions?host=${enc(host)}`),
  session: (id) => get(`/api/session/${enc(id)}`),
  reflections: (id) => get(`/api/reflections/${enc(id)}`),
  within: (id) => get(`/api/within/${enc(id)}`),
  realization: () => get('/api/realization'),
  constraint: (sessionId) => get(`/api/constraint?session=${enc(sessionId || '')}`),
  catalog: () => get('/api/catalog'),
  // The text of the captured sessions: {hits: [{session_id, title, host, turn, role, at, before,
  // match, after}], more}. Engines before it answer 404 "No route /api/search.".
  search: ({ q, host = 'all', from = '', to = '', limit = 50 }, opts) =>
    get(`/api/search?q=${enc(q)}&host=${enc(host)}&from=${enc(from)}&to=${enc(to)}&limit=${Number(limit) || 50}`, opts),
  capturePath: (path) => postJson('/api/capture', { path }),
  captureFile: (file) =>
    request('POST', '/api/capture', {
      body: file,
      headers: { 'X-Quarn-Filename': headerName(file.name || 'session.jsonl'), 'Content-Type': 'application/octet-stream' },
    }),
  compile: (workspace, host) => postJson('/api/compile', { workspace, host }),
  elicit: ({ sessionId, via, model, timeout }) => {
    const body = { session_id: sessionId, via: via || 'auto', model: model || '' };
    if (timeout) body.timeout = timeout;
    return postJson('/api/elicit', body);
  },
};

// A failure as one sentence for the person.
export function sentence(error) {
  if (error instanceof Refusal || error instanceof Unreachable || error instanceof BadAnswer) return error.message;
  return `Something went wrong in the page: ${error && error.message ? error.message : String(error)}`;
}
