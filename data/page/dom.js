// Building the page's elements. Every text that reaches the page from a transcript, a reflection
// or a file name goes in as a text node: `h` has no way to insert markup, and refuses inline
// styles and string event handlers so that the server's Content-Security-Policy never has to
// make an exception for this page.

const SVG_NS = 'http://www.w3.org/2000/svg';

function setAttributes(el, attrs) {
  if (!attrs) return;
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'style' || key === 'innerHTML' || key === 'outerHTML') {
      throw new Error(`the page never sets ${key}`);
    }
    if (key.startsWith('on')) {
      if (typeof value !== 'function') throw new Error(`${key} must be a function`);
      el.addEventListener(key.slice(2), value);
    } else if (key === 'text') {
      el.textContent = String(value);
    } else if (key === 'class') {
      el.setAttribute('class', Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value));
    } else if (key === 'dataset') {
      for (const [k, v] of Object.entries(value)) if (v !== undefined && v !== null) el.dataset[k] = String(v);
    } else if (key === 'href' && typeof value === 'string' && !/^(#|\/|https?:)/.test(value)) {
      throw new Error('the page links only within itself');
    } else if (value === true) {
      el.setAttribute(key, '');
    } else {
      el.setAttribute(key, String(value));
    }
  }
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false || child === '') continue;
    if (Array.isArray(child)) append(el, child);
    else if (typeof child === 'string' || typeof child === 'number') el.appendChild(document.createTextNode(String(child)));
    else el.appendChild(child);
  }
}

// h('p', {class: 'x'}, 'text', child, [more children]) -> an element; strings become text nodes.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  setAttributes(el, attrs);
  append(el, children);
  return el;
}

// The same for SVG elements (charts).
export function s(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  setAttributes(el, attrs);
  append(el, children);
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replaceChildren(el, ...children) {
  clear(el);
  append(el, children);
  return el;
}

// A text in which `code` spans (between backticks) are shown as code: used for the engine's own
// sentences (help texts, refusals), never for transcript text.
export function withCode(text) {
  const parts = String(text ?? '').split('`');
  const out = [];
  parts.forEach((part, i) => {
    if (!part) return;
    out.push(i % 2 === 1 && i < parts.length - 1 ? h('code', null, part) : part);
  });
  return out;
}

// A file path as code that may break after each folder separator, and only there (not at the
// hyphens of a name), so that a narrow column wraps it by folders instead of a few characters a
// line. Its text is the path as it is.
export function pathText(path, cls = 'path') {
  const code = h('code', { class: cls });
  String(path ?? '')
    .split(/(?<=[/\\])/)
    .forEach((part, i) => {
      if (i) code.append(h('wbr'));
      code.append(h('span', { class: 'path-part' }, part));
    });
  return code;
}

// Visually hidden text for screen readers.
export function sr(text) {
  return h('span', { class: 'sr-only' }, text);
}

export function hostLabel(host) {
  switch (host) {
    case 'claude_code':
      return 'Claude Code';
    case 'cursor':
      return 'Cursor';
    case 'copilot':
      return 'Copilot';
    case 'agents':
      return 'AGENTS.md';
    case '':
    case undefined:
    case null:
      return 'unknown host';
    default:
      return String(host);
  }
}

export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

export function fmtBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(bytes < 10 * 1024 * 1024 ? 1 : 0)} MB`;
}

// A time as seconds since the epoch (listing rows) or ISO 8601 text (events) -> Date or null.
export function toDate(when) {
  if (when === undefined || when === null || when === '') return null;
  const d = typeof when === 'number' ? new Date(when * 1000) : new Date(String(when));
  return Number.isNaN(d.getTime()) ? null : d;
}

const dateFmt = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
const timeFmt = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const fullFmt = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// "just now", "12 min ago", "3 h ago", "yesterday 14:02", "14 Oct 2025".
export function fmtWhen(when, now = new Date()) {
  const d = toDate(when);
  if (!d) return '';
  const secs = (now.getTime() - d.getTime()) / 1000;
  if (secs < 45 && secs > -60) return 'just now';
  if (secs >= 0 && secs < 3600) return `${Math.round(secs / 60)} min ago`;
  if (secs >= 0 && secs < 6 * 3600) return `${Math.round(secs / 3600)} h ago`;
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (d.getTime() >= startOfToday) return `today ${timeFmt.format(d)}`;
  if (d.getTime() >= startOfToday - 86400000) return `yesterday ${timeFmt.format(d)}`;
  return dateFmt.format(d);
}

export function fmtFull(when) {
  const d = toDate(when);
  return d ? fullFmt.format(d) : '';
}

// <time> with the full date as its title.
export function timeEl(when, cls) {
  const d = toDate(when);
  if (!d) return h('span', { class: cls }, '');
  return h('time', { class: cls, datetime: d.toISOString(), title: fullFmt.format(d) }, fmtWhen(when));
}

export function elapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const m = Math.floor(total / 60);
  const sec = String(total % 60).padStart(2, '0');
  return `${m}:${sec}`;
}

// Links inside the page. Ids are percent-encoded so that nothing in an id can change the route.
export const link = {
  session: (id) => `#/session/${encodeURIComponent(id)}`,
  turn: (id, turn) => `#/session/${encodeURIComponent(id)}/turn/${Number(turn)}`,
  reflections: (id) => `#/session/${encodeURIComponent(id)}/reflections`,
  within: (id) => `#/session/${encodeURIComponent(id)}/within`,
  constraint: (id) => (id ? `#/constraint/${encodeURIComponent(id)}` : '#/constraint'),
  realization: () => '#/realization',
  catalog: () => '#/catalog',
};

// A button that copies a text to the clipboard.
export function copyButton(getText, label = 'Copy') {
  const button = h('button', { type: 'button', class: 'btn btn-small btn-quiet' }, label);
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(getText());
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Copy failed';
    }
    setTimeout(() => {
      button.textContent = label;
    }, 1600);
  });
  return button;
}

// A section with a heading and an optional lead paragraph.
export function section(title, lead, ...children) {
  const id = `s-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  return h(
    'section',
    { class: 'panel', 'aria-labelledby': id },
    h('h2', { id, class: 'panel-title' }, title),
    lead ? h('p', { class: 'panel-lead' }, lead) : null,
    ...children,
  );
}

// Shown in place of a view whose data could not be had.
export function problem(sentence, ...extra) {
  return h('div', { class: 'problem', role: 'alert' }, h('p', null, ...withCode(sentence)), ...extra);
}

export function loading(what) {
  return h('p', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), `Loading ${what}…`);
}
