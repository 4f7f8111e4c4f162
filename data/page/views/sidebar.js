// The sidebar: every session the hosts keep on this machine, newest first, from /api/sessions.
// Continuation files of one conversation are folded under the conversation's row. A session
// captured through this page from a file the hosts do not list (an upload, a path elsewhere) is
// kept in a short list of its own, so that it can be found again after it was opened once.

import { api, sentence } from '../api.js?v=__BUILD__';
import { h, clear, hostLabel, fmtBytes, timeEl, toDate, link, plural, sr } from '../dom.js?v=__BUILD__';

const RENDER_STEP = 300;
const EXTRA_KEY = 'quarn.captured-here';
const TURNS_KEY = 'quarn.turn-counts';
const FILTER_KEY = 'quarn.sidebar-filter';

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
    this.extras = readJson(localStorage, EXTRA_KEY, []).filter((e) => e && typeof e.session_id === 'string');
    this.turnCounts = readJson(localStorage, TURNS_KEY, {});
    this.build();
  }

  build() {
    this.search = h('input', {
      type: 'search',
      class: 'sb-search',
      placeholder: 'Search titles',
      'aria-label': 'Search session titles',
      value: this.query,
      spellcheck: 'false',
      autocomplete: 'off',
    });
    this.search.value = this.query;
    this.search.addEventListener('input', () => {
      this.query = this.search.value;
      this.limit = RENDER_STEP;
      this.saveFilter();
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
        this.renderList();
      }
    });
    this.hostSelect = h('select', { class: 'sb-host', 'aria-label': 'Show sessions of one host' });
    this.hostSelect.addEventListener('change', () => {
      this.host = this.hostSelect.value;
      this.limit = RENDER_STEP;
      this.saveFilter();
      this.renderList();
    });
    this.list = h('nav', { class: 'sb-list', 'aria-label': 'Sessions on this machine' });
    this.list.addEventListener('keydown', (event) => this.onKey(event));
    this.count = h('p', { class: 'sb-count', 'aria-live': 'polite' });
    clear(this.root).append(
      h('div', { class: 'sb-tools' }, h('div', { class: 'sb-search-wrap' }, this.search), this.hostSelect),
      this.list,
      this.count,
    );
    this.renderList();
  }

  saveFilter() {
    writeJson(sessionStorage, FILTER_KEY, { host: this.host, query: this.query });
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
    const q = this.query.trim().toLowerCase();
    if (!q) return true;
    return [row.title, row.project, row.folder, row.session_id, row.filename].some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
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
    const title = row.title || row.folder || row.filename || id;
    const turns = typeof row.turns === 'number' ? row.turns : this.turnCounts[id];
    const captured = extra || row.captured;
    const meta = [
      h('span', { class: `host-badge host-${row.host || 'unknown'}` }, hostLabel(row.host)),
      row.folder ? h('span', { class: 'sb-folder' }, row.folder) : null,
      extra ? h('span', null, 'captured here') : timeEl(row.mtime, 'sb-when'),
      typeof turns === 'number' ? h('span', null, plural(turns, 'turn')) : row.size_bytes !== undefined ? h('span', null, fmtBytes(row.size_bytes)) : null,
    ];
    const a = h(
      'a',
      {
        class: ['sb-item', captured ? 'is-captured' : 'is-uncaptured'],
        href: link.session(id),
        dataset: { id },
        title: row.path || row.source_path || '',
      },
      h('span', { class: 'sb-title' }, h('span', { class: 'sb-dot', 'aria-hidden': 'true' }), h('span', { class: 'sb-title-text' }, title)),
      h('span', { class: 'sb-meta' }, meta.filter(Boolean).flatMap((m, i) => (i ? [h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'), m] : [m]))),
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
      this.list.append(h('p', { class: 'sb-empty' }, 'No session matches.'));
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
