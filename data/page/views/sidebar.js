// The sidebar: every session the hosts keep on this machine and every session the store holds,
// newest first, from /api/sessions, one row per conversation (continuation files are folded under
// the conversation's row), each with where it stands: not captured, captured and not reflected,
// how much of its reflection bound, or a malformed reflection. The search box filters titles at
// once and, from three characters on, searches the text of the captured sessions (/api/search);
// a hit opens its turn. A date range narrows both.
//
// Engines before these members list only the hosts' files with `captured`, and have no search:
// then a session captured through this page from a file the hosts do not list (an upload, a path
// elsewhere) is kept in a short list of its own, the state of a session is the one this page last
// saw when it opened it, and the search covers titles only.

import { api, sentence, Refusal } from '../api.js?v=__BUILD__';
import { h, clear, hostLabel, fmtBytes, timeEl, toDate, link, plural, sr } from '../dom.js?v=__BUILD__';

const RENDER_STEP = 300;
const EXTRA_KEY = 'quarn.captured-here';
const TURNS_KEY = 'quarn.turn-counts';
const STATES_KEY = 'quarn.session-states';
const FILTER_KEY = 'quarn.sidebar-filter';
// The text search starts at this many characters, this long after the last key press.
const SEARCH_MIN = 3;
const SEARCH_DELAY_MS = 300;

// Where a session stands, from its listing row (or, on older engines, from what this page saw of
// it): {key, label}.
export function rowStatus(row, seen) {
  const n = (v) => (Number.isFinite(Number(v)) ? Number(v) : null);
  let state = typeof row.state === 'string' && row.state ? row.state : '';
  let bound = n(row.bound);
  let examined = n(row.examined);
  if (!state && row.captured && seen && typeof seen.state === 'string') {
    state = seen.state;
    bound = n(seen.bound);
    examined = n(seen.examined);
  }
  if (!state) state = row.captured ? 'captured' : 'not_captured';
  switch (state) {
    case 'not_captured':
      return { key: 'not-captured', label: 'not captured' };
    case 'captured':
    case 'none':
      return { key: 'captured', label: 'not reflected' };
    case 'malformed':
      return { key: 'malformed', label: 'malformed reflection' };
    case 'no_assistant':
      return { key: 'malformed', label: 'no assistant reached' };
    case 'reflected':
    case 'ok':
      if (examined === null) return { key: 'reflected', label: 'reflected' };
      if (examined === 0) return { key: 'reflected', label: 'reflected, no claim' };
      return { key: bound ? 'bound' : 'reflected', label: `${bound ?? 0} of ${examined} bound` };
    default:
      return { key: 'captured', label: state.replace(/_/g, ' ') };
  }
}

// The start and the end of a day given as YYYY-MM-DD, in local time (ms), or null.
function dayStart(day) {
  const d = /^\d{4}-\d{2}-\d{2}$/.test(day || '') ? new Date(`${day}T00:00:00`) : null;
  return d && !Number.isNaN(d.getTime()) ? d.getTime() : null;
}
function dayEnd(day) {
  const start = dayStart(day);
  return start === null ? null : start + 86400000 - 1;
}

function readJson(storage, key, fallback) {
  try {
    const value = JSON.parse(storage.getItem(key) || 'null');
    return value ?? fallback;
  } catch {
    return fallback;
  }
}

function writeJson(storage, key, value) {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or refused: the page works without it.
  }
}

function groupOf(mtime, now) {
  const d = toDate(mtime);
  if (!d) return 'Older';
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const t = d.getTime();
  if (t >= startOfToday) return 'Today';
  if (t >= startOfToday - 86400000) return 'Yesterday';
  if (t >= startOfToday - 6 * 86400000) return 'This week';
  if (t >= startOfToday - 29 * 86400000) return 'This month';
  return 'Older';
}

export class Sidebar {
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.rows = null; // listing rows, or null before the first answer
    this.error = '';
    this.current = '';
    this.limit = RENDER_STEP;
    const saved = readJson(sessionStorage, FILTER_KEY, {});
    this.host = typeof saved.host === 'string' ? saved.host : 'all';
    this.query = typeof saved.query === 'string' ? saved.query : '';
    this.from = typeof saved.from === 'string' ? saved.from : '';
    this.to = typeof saved.to === 'string' ? saved.to : '';
    this.extras = readJson(localStorage, EXTRA_KEY, []).filter((e) => e && typeof e.session_id === 'string');
    this.turnCounts = readJson(localStorage, TURNS_KEY, {});
    this.seen = readJson(localStorage, STATES_KEY, {});
    // The text search: whether the engine has it (null until asked), and the last answer.
    this.textSearch = null;
    this.hits = null; // {q, from, to, host, list, more} or null
    this.searching = '';
    this.searchTimer = null;
    this.searchAbort = null;
    this.build();
    if (this.query.trim().length >= SEARCH_MIN) this.scheduleSearch();
  }

  build() {
    this.search = h('input', {
      type: 'search',
      class: 'sb-search',
      placeholder: 'Search sessions',
      'aria-label': 'Search the titles and the text of sessions',
      value: this.query,
      spellcheck: 'false',
      autocomplete: 'off',
    });
    this.search.value = this.query;
    this.search.addEventListener('input', () => {
      this.query = this.search.value;
      this.limit = RENDER_STEP;
      this.saveFilter();
      this.scheduleSearch();
      this.renderList();
    });
    this.search.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown') {
        const first = this.list.querySelector('.sb-item');
        if (first) {
          event.preventDefault();
          first.focus();
        }
      } else if (event.key === 'Escape' && this.search.value) {
        this.search.value = '';
        this.query = '';
        this.saveFilter();
        this.scheduleSearch();
        this.renderList();
      }
    });
    const dateInput = (id, label, value) => {
      const input = h('input', { type: 'date', id, class: 'sb-date', value });
      input.value = value;
      input.addEventListener('change', () => {
        this.from = this.fromInput.value;
        this.to = this.toInput.value;
        this.limit = RENDER_STEP;
        this.saveFilter();
        this.updateDatesSummary();
        this.scheduleSearch(0);
        this.renderList();
      });
      return [h('label', { for: id }, label), input];
    };
    const [fromLabel, fromInput] = dateInput('sb-from', 'From', this.from);
    const [toLabel, toInput] = dateInput('sb-to', 'To', this.to);
    this.fromInput = fromInput;
    this.toInput = toInput;
    this.datesSummary = h('summary', null);
    this.dates = h(
      'details',
      { class: 'sb-dates', open: Boolean(this.from || this.to) },
      this.datesSummary,
      h(
        'div',
        { class: 'sb-dates-body' },
        fromLabel,
        fromInput,
        toLabel,
        toInput,
        h(
          'button',
          {
            type: 'button',
            class: 'btn-link sb-dates-clear',
            onclick: () => {
              this.fromInput.value = '';
              this.toInput.value = '';
              this.fromInput.dispatchEvent(new Event('change'));
            },
          },
          'Any date',
        ),
      ),
    );
    this.updateDatesSummary();
    this.hostSelect = h('select', { class: 'sb-host', 'aria-label': 'Show sessions of one host' });
    this.hostSelect.addEventListener('change', () => {
      this.host = this.hostSelect.value;
      this.limit = RENDER_STEP;
      this.saveFilter();
      this.scheduleSearch(0);
      this.renderList();
    });
    this.list = h('nav', { class: 'sb-list', 'aria-label': 'Sessions on this machine' });
    this.list.addEventListener('keydown', (event) => this.onKey(event));
    this.count = h('p', { class: 'sb-count', 'aria-live': 'polite' });
    clear(this.root).append(
      h('div', { class: 'sb-tools' }, h('div', { class: 'sb-search-wrap' }, this.search), h('div', { class: 'sb-filters' }, this.hostSelect, this.dates)),
      this.list,
      this.count,
    );
    this.renderList();
  }

  saveFilter() {
    writeJson(sessionStorage, FILTER_KEY, { host: this.host, query: this.query, from: this.from, to: this.to });
  }

  updateDatesSummary() {
    const fmt = (day) => {
      const t = dayStart(day);
      return t === null ? '' : new Date(t).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    };
    const from = fmt(this.from);
    const to = fmt(this.to);
    this.datesSummary.textContent = from && to ? `${from} – ${to}` : from ? `Since ${from}` : to ? `Until ${to}` : 'Any date';
    this.dates.classList.toggle('is-set', Boolean(from || to));
  }

  // Whether a conversation was under way within the chosen days: its first and last turn when
  // the row gives them (started_at, last_at), else the time its file last changed.
  inDates(row) {
    const lo = dayStart(this.from);
    const hi = dayEnd(this.to);
    if (lo === null && hi === null) return true;
    const last = toDate(row.last_at) || toDate(row.mtime ?? row.at);
    const first = toDate(row.started_at) || last;
    if (!last) return false;
    return (lo === null || last.getTime() >= lo) && (hi === null || first.getTime() <= hi);
  }

  // The text search, asked for a moment after the last change of the query or the dates.
  scheduleSearch(delay = SEARCH_DELAY_MS) {
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    const q = this.query.trim();
    if (q.length < SEARCH_MIN || this.textSearch === false) {
      if (this.searchAbort) this.searchAbort.abort();
      this.searchAbort = null;
      this.searching = '';
      this.hits = null;
      return;
    }
    this.searchTimer = setTimeout(() => this.runSearch(q), delay);
  }

  async runSearch(q) {
    this.searchTimer = null;
    if (this.searchAbort) this.searchAbort.abort();
    const abort = new AbortController();
    this.searchAbort = abort;
    const asked = { q, host: this.host, from: this.from, to: this.to };
    this.searching = q;
    this.renderList();
    try {
      const answer = await api.search({ ...asked, limit: 50 }, { signal: abort.signal });
      if (abort.signal.aborted) return;
      this.textSearch = true;
      this.hits = { ...asked, list: Array.isArray(answer.hits) ? answer.hits : [], more: Boolean(answer.more), error: '' };
    } catch (error) {
      if (abort.signal.aborted || (error && error.name === 'AbortError')) return;
      if (error instanceof Refusal && error.status === 404) {
        this.textSearch = false;
        this.hits = null;
      } else {
        this.hits = { ...asked, list: [], more: false, error: sentence(error) };
      }
    }
    this.searching = '';
    this.searchAbort = null;
    this.renderList();
  }

  async load() {
    try {
      const answer = await api.sessions('all');
      this.rows = Array.isArray(answer.sessions) ? answer.sessions : [];
      this.error = '';
    } catch (error) {
      if (this.rows === null) this.error = sentence(error);
    }
    this.renderList();
    return this.rows;
  }

  // The listing row of a session id (its own row, or the row it continues), or null.
  rowOf(id) {
    if (!this.rows) return null;
    return this.rows.find((r) => r.session_id === id) || this.rows.find((r) => (r.continues || []).includes(id)) || null;
  }

  newestCaptured() {
    if (!this.rows) return null;
    return this.rows.find((r) => r.captured) || null;
  }

  setCurrent(id) {
    this.current = id || '';
    for (const a of this.list.querySelectorAll('a.sb-item')) {
      if (a.dataset.id === this.current) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
  }

  // What an opened session taught us: its turn count, and, for a session the hosts do not list,
  // a place in the "captured here" list.
  noteSession(payload, { captured = false } = {}) {
    if (!payload || !payload.session_id) return;
    const id = payload.session_id;
    const refl = payload.reflection && typeof payload.reflection === 'object' ? payload.reflection : null;
    if (refl && typeof refl.state === 'string') {
      const seen = { state: refl.state, bound: Number(payload.bound) || 0, examined: Number(payload.examined) || 0, title: typeof payload.title === 'string' ? payload.title : '' };
      const before = this.seen[id];
      if (!before || ['state', 'bound', 'examined', 'title'].some((k) => before[k] !== seen[k])) {
        this.seen[id] = seen;
        const keys = Object.keys(this.seen);
        if (keys.length > 500) for (const k of keys.slice(0, keys.length - 500)) delete this.seen[k];
        writeJson(localStorage, STATES_KEY, this.seen);
      }
    }
    const turns = Array.isArray(payload.turns) ? payload.turns.length : null;
    if (turns !== null && this.turnCounts[id] !== turns) {
      this.turnCounts[id] = turns;
      const keys = Object.keys(this.turnCounts);
      if (keys.length > 500) for (const k of keys.slice(0, keys.length - 500)) delete this.turnCounts[k];
      writeJson(localStorage, TURNS_KEY, this.turnCounts);
    }
    const listed = this.rowOf(id);
    const known = this.extras.findIndex((e) => e.session_id === id);
    if (captured && !listed) {
      const entry = {
        session_id: id,
        host: payload.host || '',
        title: payload.title || '',
        source_path: payload.source_path || '',
        at: Date.now() / 1000,
      };
      if (known >= 0) this.extras.splice(known, 1);
      this.extras.unshift(entry);
      this.extras = this.extras.slice(0, 50);
      writeJson(localStorage, EXTRA_KEY, this.extras);
    } else if (listed && known >= 0) {
      this.extras.splice(known, 1);
      writeJson(localStorage, EXTRA_KEY, this.extras);
    }
    this.renderList();
  }

  matches(row) {
    if (this.host !== 'all' && row.host !== this.host) return false;
    if (!this.inDates(row)) return false;
    const q = this.query.trim().toLowerCase();
    if (!q) return true;
    const seen = this.seen[row.session_id];
    return [row.title, seen && seen.title, row.project, row.folder, row.session_id, row.filename].some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
  }

  renderHostOptions() {
    const counts = new Map();
    for (const r of this.rows || []) counts.set(r.host, (counts.get(r.host) || 0) + 1);
    const options = [['all', `All hosts${this.rows ? ` (${this.rows.length})` : ''}`]];
    for (const host of ['claude_code', 'cursor', 'copilot']) {
      if (counts.has(host) || this.host === host) options.push([host, `${hostLabel(host)} (${counts.get(host) || 0})`]);
    }
    for (const [host, n] of counts) {
      if (!['claude_code', 'cursor', 'copilot'].includes(host)) options.push([host, `${hostLabel(host)} (${n})`]);
    }
    clear(this.hostSelect);
    for (const [value, label] of options) this.hostSelect.append(h('option', { value }, label));
    this.hostSelect.value = this.host;
  }

  item(row, { extra = false } = {}) {
    const id = row.session_id;
    const seen = this.seen[id];
    const title = row.title || (seen && seen.title) || row.folder || row.filename || id;
    const turns = typeof row.turns === 'number' ? row.turns : this.turnCounts[id];
    const captured = extra || row.captured;
    const status = rowStatus({ ...row, captured }, seen);
    const meta = [
      h('span', { class: `host-badge host-${row.host || 'unknown'}` }, hostLabel(row.host)),
      row.folder ? h('span', { class: 'sb-folder' }, row.folder) : null,
      extra ? h('span', null, 'captured here') : timeEl(row.mtime, 'sb-when'),
      typeof turns === 'number' ? h('span', null, plural(turns, 'turn')) : row.size_bytes !== undefined ? h('span', null, fmtBytes(row.size_bytes)) : null,
    ];
    const a = h(
      'a',
      {
        class: ['sb-item', captured ? 'is-captured' : 'is-uncaptured', row.listed === false ? 'is-stored-only' : ''],
        href: link.session(id),
        dataset: { id, state: status.key },
        title: row.path || row.source_path || '',
      },
      h('span', { class: 'sb-title' }, h('span', { class: 'sb-dot', 'aria-hidden': 'true' }), h('span', { class: 'sb-title-text' }, title)),
      h('span', { class: 'sb-meta' }, meta.filter(Boolean).flatMap((m, i) => (i ? [h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'), m] : [m]))),
      h('span', { class: `sb-state state-${status.key}` }, status.label),
      sr(captured ? ', captured' : ', not captured yet'),
    );
    if (id === this.current) a.setAttribute('aria-current', 'page');
    const li = h('li', { class: 'sb-row' }, a);
    const continues = Array.isArray(row.continues) ? row.continues : [];
    if (continues.length) {
      li.append(
        h(
          'details',
          { class: 'sb-cont', dataset: { id }, open: this.openConts && this.openConts.has(id) },
          h('summary', null, `${plural(continues.length, 'more file')} of this conversation`),
          h(
            'ul',
            null,
            continues.map((cid) => h('li', null, h('a', { class: 'sb-cont-link', href: link.session(cid), dataset: { id: cid } }, cid))),
          ),
        ),
      );
    }
    return li;
  }

  renderList() {
    // A refresh keeps the person's place: focus, scroll and opened continuation lists.
    const active = document.activeElement;
    const focusedId = active && this.list.contains(active) && active.dataset ? active.dataset.id : null;
    const openIds = new Set([...this.list.querySelectorAll('details.sb-cont[open]')].map((d) => d.dataset.id));
    const scroll = this.list.scrollTop;
    this.openConts = openIds;
    this.renderHostOptions();
    clear(this.list);
    const now = new Date();
    if (this.error) {
      this.list.append(h('p', { class: 'sb-empty', role: 'alert' }, this.error));
    }
    this.renderHits();
    const extras = this.extras.filter((e) => !this.rowOf(e.session_id)).filter((e) => this.matches(e));
    if (extras.length) {
      this.list.append(
        h('h3', { class: 'sb-group' }, 'Captured here'),
        h('ul', { class: 'sb-ul' }, extras.map((e) => this.item(e, { extra: true }))),
      );
    }
    if (this.rows === null) {
      if (!this.error) this.list.append(h('p', { class: 'sb-empty', role: 'status' }, 'Looking for sessions…'));
      this.count.textContent = '';
      return;
    }
    const shown = this.rows.filter((r) => this.matches(r));
    let group = '';
    let ul = null;
    for (const row of shown.slice(0, this.limit)) {
      const g = groupOf(row.mtime, now);
      if (g !== group) {
        group = g;
        ul = h('ul', { class: 'sb-ul' });
        this.list.append(h('h3', { class: 'sb-group' }, g), ul);
      }
      ul.append(this.item(row));
    }
    if (shown.length > this.limit) {
      this.list.append(
        h(
          'button',
          {
            type: 'button',
            class: 'btn btn-quiet sb-more',
            onclick: () => {
              this.limit += RENDER_STEP;
              this.renderList();
            },
          },
          `Show ${Math.min(RENDER_STEP, shown.length - this.limit)} more`,
        ),
      );
    }
    if (!this.rows.length && !extras.length) {
      this.list.append(
        h(
          'p',
          { class: 'sb-empty' },
          'No Claude Code, Cursor or Copilot session was found on this machine. Drop a .jsonl transcript anywhere on the page to capture it.',
        ),
      );
    } else if (!shown.length && !extras.length) {
      this.list.append(h('p', { class: 'sb-empty' }, this.hits && this.hits.list.length ? 'No title matches.' : 'No session matches.'));
    }
    this.list.scrollTop = scroll;
    if (focusedId) {
      const again = [...this.list.querySelectorAll('a[data-id]')].find((a) => a.dataset.id === focusedId);
      if (again) again.focus({ preventScroll: true });
    }
    const total = this.rows.length;
    this.count.textContent =
      shown.length === total ? plural(total, 'session') + ' on this machine' : `${shown.length} of ${plural(total, 'session')}`;
  }

  // What the text search found, above the titles: each hit links to its turn.
  renderHits() {
    const q = this.query.trim();
    if (q.length < SEARCH_MIN) return;
    if (this.textSearch === false) {
      this.list.append(h('p', { class: 'sb-note' }, 'Titles only: this engine cannot search the text of sessions yet.'));
      return;
    }
    const hits = this.hits && this.hits.q === q ? this.hits : null;
    const box = h('section', { class: 'sb-hits', 'aria-label': 'Found in the text of captured sessions' });
    box.append(h('h3', { class: 'sb-group' }, 'In the text'));
    if (!hits) {
      box.append(h('p', { class: 'sb-empty', role: 'status' }, this.searching ? 'Searching…' : ''));
      this.list.append(box);
      return;
    }
    if (hits.error) box.append(h('p', { class: 'sb-empty', role: 'alert' }, hits.error));
    else if (!hits.list.length) box.append(h('p', { class: 'sb-empty' }, 'No captured session says that.'));
    else {
      box.append(
        h(
          'ul',
          { class: 'sb-ul' },
          hits.list
            .filter((hit) => hit && typeof hit.session_id === 'string' && Number.isInteger(hit.turn))
            .map((hit) => {
              const row = this.rowOf(hit.session_id);
              const name = hit.title || (row && row.title) || hit.session_id;
              return h(
                'li',
                { class: 'sb-row' },
                h(
                  'a',
                  { class: 'sb-item sb-hit', href: link.turn(hit.session_id, hit.turn), dataset: { id: hit.session_id, turn: hit.turn } },
                  h('span', { class: 'sb-title' }, h('span', { class: 'sb-title-text' }, name)),
                  h(
                    'span',
                    { class: 'sb-meta' },
                    hit.host ? [h('span', { class: `host-badge host-${hit.host}` }, hostLabel(hit.host)), h('span', { class: 'sep', 'aria-hidden': 'true' }, '·')] : null,
                    h('span', null, hit.role ? `turn ${hit.turn}, ${hit.role}` : `turn ${hit.turn}`),
                    hit.at ? [h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'), timeEl(hit.at, 'sb-when')] : null,
                  ),
                  h(
                    'span',
                    { class: 'sb-snippet' },
                    typeof hit.before === 'string' ? hit.before : '',
                    h('mark', { class: 'q-hit' }, typeof hit.match === 'string' ? hit.match : q),
                    typeof hit.after === 'string' ? hit.after : '',
                  ),
                ),
              );
            }),
        ),
      );
      if (hits.more) box.append(h('p', { class: 'sb-note' }, `Only the first ${plural(hits.list.length, 'hit')}; say more to narrow it.`));
    }
    this.list.append(box);
  }

  // Arrow keys move between sessions; Home and End jump to the ends.
  onKey(event) {
    const items = [...this.list.querySelectorAll('a.sb-item')];
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    let next = -1;
    if (event.key === 'ArrowDown' || (event.key === 'j' && !event.ctrlKey && !event.metaKey)) next = Math.min(items.length - 1, at + 1);
    else if (event.key === 'ArrowUp' || (event.key === 'k' && !event.ctrlKey && !event.metaKey)) next = at - 1;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = items.length - 1;
    else return;
    event.preventDefault();
    if (next < 0) this.search.focus();
    else items[next].focus();
  }
}
