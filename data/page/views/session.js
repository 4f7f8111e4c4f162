// The session view: one conversation as captured, with what the engine proved about it. The
// honest line stays in sight at the top, word for word as the API gave it; the turns follow in
// order, rendered a piece at a time as the person scrolls, with only what bound painted on
// them; what did not bind is counted and listed beside, never on a turn. Tabs show the
// reflections as stored and whether realized traits held for the rest of the session. The
// Reflect button runs the host's own assistant on the whole session.

import { api, Refusal, Unreachable, sentence } from '../api.js?v=__BUILD__';
import { h, clear, replaceChildren, hostLabel, plural, fmtFull, link, copyButton, withCode, problem, loading, elapsed, pathText } from '../dom.js?v=__BUILD__';
import { segmentBar, legend } from '../charts.js?v=__BUILD__';
import { renderTurn, TurnState } from './turns.js?v=__BUILD__';
import { renderHistory } from './history.js?v=__BUILD__';
import { renderWithin } from './within.js?v=__BUILD__';

// Turns added to the page at a time.
const CHUNK = 40;
const OPTIONS_KEY = 'quarn.reflect-options';

const OUTCOME_LABEL = {
  UNFOUND: 'quote not found',
  CLAUSE_ONLY: 'act unverifiable',
  MALFORMED: 'malformed',
  BOUND: 'bound',
};

function readOptions() {
  try {
    const o = JSON.parse(sessionStorage.getItem(OPTIONS_KEY) || '{}');
    return { via: typeof o.via === 'string' ? o.via : 'auto', model: typeof o.model === 'string' ? o.model : '', timeout: typeof o.timeout === 'string' ? o.timeout : '' };
  } catch {
    return { via: 'auto', model: '', timeout: '' };
  }
}

function saveOptions(o) {
  try {
    sessionStorage.setItem(OPTIONS_KEY, JSON.stringify(o));
  } catch {
    // The options are a convenience.
  }
}

// Acts that live on another turn than the miss they prove: turn -> [{from, quote}].
function actRefsOf(payload) {
  const refs = new Map();
  for (const turn of payload.turns || []) {
    for (const f of turn.findings || []) {
      if (!Number.isInteger(f.act_turn) || f.act_turn === turn.index) continue;
      const quote =
        f.act && typeof f.act.quote === 'string' && f.act.quote
          ? f.act.quote
          : f.act_evidence && typeof f.act_evidence.matched === 'string'
            ? f.act_evidence.matched
            : '';
      if (!quote) continue;
      if (!refs.has(f.act_turn)) refs.set(f.act_turn, []);
      refs.get(f.act_turn).push({ from: turn.index, quote });
    }
  }
  return refs;
}

// The assistant command-line tools a failure says are missing from the server's PATH, read from
// the engine's sentence: {claude, cursor}, or null when the sentence says nothing of the kind.
export function missingAssistants(sentence) {
  const text = typeof sentence === 'string' ? sentence : '';
  const claude = /`claude` CLI not found/.test(text);
  const cursor = /`cursor-agent` CLI not found/.test(text);
  return claude || cursor ? { claude, cursor } : null;
}

const ASSISTANT_NAME = { claude_code: 'Claude Code', cursor: 'Cursor' };

// What to do when no assistant command could be run, in the page's own terms: the assistant
// choice above the button, or the agent already open in the editor through quarn's MCP tools.
function noAssistantHelp(missing, { sessionId, via, onChoose }) {
  const names = [missing.claude ? ['claude', 'Claude Code'] : null, missing.cursor ? ['cursor-agent', 'Cursor'] : null].filter(Boolean);
  const named = names.flatMap(([cmd, host], i) => [i ? ' nor ' : '', h('code', null, cmd), ` (${host})`]);
  const other = via === 'claude_code' && !missing.cursor ? 'cursor' : via === 'cursor' && !missing.claude ? 'claude_code' : '';
  const request = `Call quarn_reflection_prompt with session_id "${sessionId}", write the reflection it asks for about your own misses in that session, then submit it with quarn_submit_reflection.`;
  return [
    h('p', { class: 'missing-line' }, 'The page reflects by running the host’s assistant on this machine, and the server ', names.length > 1 ? 'found neither ' : 'could not find ', ...named, ' on its PATH.'),
    h(
      'ol',
      { class: 'help-steps' },
      other
        ? h(
            'li',
            null,
            'Choose ',
            h('strong', null, ASSISTANT_NAME[other]),
            ' under ',
            h('button', { type: 'button', class: 'btn-link choose-assistant', onclick: () => onChoose(other) }, 'Assistant, model and time-out'),
            ' and reflect again.',
          )
        : h(
            'li',
            null,
            'Install Claude Code or Cursor’s agent command where this server can find it, restart ',
            h('code', null, 'quarn serve'),
            ', then pick it under ',
            h('button', { type: 'button', class: 'btn-link choose-assistant', onclick: () => onChoose('') }, 'Assistant, model and time-out'),
            '.',
          ),
      h(
        'li',
        null,
        'Or let the agent already open in your editor write it: with quarn’s MCP server in the editor (',
        h('code', null, 'quarn mcp'),
        '), ask the agent to call ',
        h('code', null, 'quarn_reflection_prompt'),
        ' for this session and to submit what it writes with ',
        h('code', null, 'quarn_submit_reflection'),
        '. For instance:',
        h('div', { class: 'mcp-request' }, h('p', { class: 'mcp-request-text' }, request), copyButton(() => request, 'Copy')),
      ),
    ),
  ];
}

function honestClass(p) {
  const state = p.reflection && p.reflection.state;
  if (state === 'malformed' || state === 'no_assistant') return 'honest is-problem';
  if (!p.examined) return 'honest is-none';
  if (p.bound) return 'honest is-bound';
  return 'honest is-unbound';
}

export class SessionView {
  constructor(ctx, route) {
    this.ctx = ctx;
    this.routeId = route.id;
    this.sessionId = route.id;
    this.tab = route.tab || 'transcript';
    this.pendingTurn = Number.isInteger(route.turn) ? route.turn : null;
    this.openStartedAt = route.openStartedAt;
    this.payload = null;
    this.state = new TurnState();
    this.rendered = 0;
    this.turnKeys = [];
    this.actRefs = new Map();
    this.observer = null;
    this.ticker = null;
    this.alive = true;
    this.el = h('section', { class: 'view view-session', 'aria-labelledby': 'session-title' });
  }

  // What the state poll asks about.
  get pollSession() {
    return this.sessionId;
  }

  destroy() {
    this.alive = false;
    if (this.observer) this.observer.disconnect();
    if (this.ticker) clearInterval(this.ticker);
  }

  async load() {
    replaceChildren(this.el, h('div', { class: 'view-pad' }, loading('the session')));
    let payload;
    try {
      payload = await api.session(this.routeId);
    } catch (error) {
      if (!(error instanceof Refusal) || !/^No captured session/.test(error.message)) {
        this.showProblem(sentence(error));
        return;
      }
      payload = await this.captureListed(error);
      if (!payload) return;
    }
    if (!this.alive) return;
    this.payload = payload;
    this.sessionId = payload.session_id || this.routeId;
    this.ctx.sidebar.noteSession(payload);
    this.render();
  }

  // A session the hosts list but the store does not hold yet is captured from its file first.
  async captureListed(refusal) {
    await this.ctx.sidebarReady;
    const row = this.ctx.sidebar.rowOf(this.routeId);
    if (!row || !row.path) {
      this.showProblem(refusal.message, h('p', { class: 'muted' }, 'No host on this machine lists a file for it either. Drop its transcript on the page, or name its path under Capture, to read it in.'));
      return null;
    }
    replaceChildren(this.el, h('div', { class: 'view-pad' }, h('p', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Capturing ', h('code', null, row.path), '…')));
    try {
      const payload = await api.capturePath(row.path);
      this.ctx.sidebar.load();
      return payload;
    } catch (error) {
      this.showProblem(sentence(error));
      return null;
    }
  }

  showProblem(text, ...extra) {
    replaceChildren(this.el, h('div', { class: 'view-pad' }, h('h1', { id: 'session-title', class: 'view-title' }, 'Session'), problem(text, ...extra)));
  }

  // The token moved: fetch again and change only what changed.
  async refresh() {
    if (!this.payload) return this.load();
    let payload;
    try {
      payload = await api.session(this.routeId);
    } catch (error) {
      if (error instanceof Unreachable) return;
      this.ctx.notify(sentence(error), 'error');
      return;
    }
    if (!this.alive) return;
    this.payload = payload;
    this.sessionId = payload.session_id || this.routeId;
    this.ctx.sidebar.noteSession(payload);
    this.fillHead();
    this.fillIntro();
    this.fillAside();
    if (this.tab === 'transcript') this.updateTurns();
    else this.fillTab();
  }

  update(route) {
    const tab = route.tab || 'transcript';
    if (!this.payload) {
      this.tab = tab;
      this.pendingTurn = Number.isInteger(route.turn) ? route.turn : null;
      return;
    }
    if (tab !== this.tab) {
      this.tab = tab;
      this.fillHead();
      this.fillTab();
    }
    if (Number.isInteger(route.turn)) this.jumpTo(route.turn);
  }

  render() {
    this.headEl = h('header', { class: 'sv-head' });
    this.titleEl = null;
    this.metaEl = h('div', { class: 'sv-meta-block' });
    this.stateSlot = h('div', { class: 'sv-state-slot' });
    this.reflectEl = this.reflectPanel();
    this.introEl = h('div', { class: 'sv-intro' }, this.metaEl, h('div', { class: 'sv-state-row' }, this.stateSlot, this.reflectEl), this.reflectStatus);
    this.asideEl = h('aside', { class: 'sv-aside', 'aria-label': 'What the reflections found' });
    this.tabEl = h('div', { class: 'sv-tab' });
    replaceChildren(
      this.el,
      this.headEl,
      h('div', { class: 'sv-grid' }, h('div', { class: 'sv-main' }, this.introEl, this.tabEl), this.asideEl),
    );
    this.fillHead();
    this.fillIntro();
    this.fillAside();
    this.fillTab();
  }

  // The sticky head: title, tabs and the honest line. Built once, then changed in place so that
  // a refresh does not take the focus away from a tab.
  fillHead() {
    const p = this.payload;
    const id = this.routeId;
    if (!this.titleEl) {
      const tabs = [
        ['transcript', 'Transcript', link.session(id)],
        ['reflections', 'Reflections', link.reflections(id)],
        ['within', 'Within session', link.within(id)],
      ];
      this.titleEl = h('h1', { id: 'session-title', class: 'sv-title' });
      this.tabLinks = tabs.map(([key, label, href]) => h('a', { class: 'tab', href, dataset: { tab: key } }, label));
      this.honestEl = h('p', { id: 'honest', 'aria-live': 'polite' });
      replaceChildren(
        this.headEl,
        h('div', { class: 'sv-titlebar' }, this.titleEl, h('nav', { class: 'tabs', 'aria-label': 'Session views' }, this.tabLinks)),
        this.honestEl,
      );
    }
    this.titleEl.textContent = p.title || '(untitled session)';
    for (const a of this.tabLinks) {
      if (a.dataset.tab === this.tab) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    this.honestEl.className = honestClass(p);
    this.honestEl.textContent = typeof p.honest === 'string' ? p.honest : '';
  }

  fillIntro() {
    const p = this.payload;
    const sig = p.signature && typeof p.signature === 'object' ? p.signature : {};
    const models = Array.isArray(sig.models) ? sig.models : [];
    const turns = Array.isArray(p.turns) ? p.turns.length : 0;
    const meta = [
      h('span', { class: `host-badge host-${p.host || 'unknown'}` }, hostLabel(p.host)),
      sig.host_version ? h('span', null, `version ${sig.host_version}`) : null,
      sig.surface ? h('span', null, String(sig.surface)) : null,
      sig.mixed ? h('span', null, `mixed models: ${models.join(', ')}`) : sig.primary_model ? h('span', null, String(sig.primary_model)) : null,
      h('span', null, plural(turns, 'turn')),
    ].filter(Boolean);
    const ids = h(
      'dl',
      { class: 'sv-ids' },
      h('dt', null, 'Session'),
      h('dd', null, h('code', null, p.session_id || ''), copyButton(() => p.session_id || '', 'Copy id')),
      p.workspace ? [h('dt', null, 'Project'), h('dd', null, pathText(p.workspace, ''))] : null,
      p.source_path ? [h('dt', null, 'Transcript'), h('dd', null, pathText(p.source_path))] : null,
    );
    const alias =
      p.session_id && p.session_id !== this.routeId
        ? h('p', { class: 'note' }, 'This file continues the conversation ', h('code', null, p.session_id), '; the whole conversation is shown.')
        : null;
    replaceChildren(
      this.metaEl,
      h('p', { class: 'sv-meta' }, meta.flatMap((m, i) => (i ? [h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'), m] : [m]))),
      ids,
      alias,
    );
    replaceChildren(this.stateSlot, this.stateCard());
    this.updateReflect();
  }

  stateCard() {
    const p = this.payload;
    const r = p.reflection && typeof p.reflection === 'object' ? p.reflection : {};
    const state = r.state || 'none';
    const when = fmtFull(r.authored_at);
    const history = h('a', { href: link.reflections(this.routeId) }, 'See every reflection and its raw text');
    if (state === 'malformed') {
      return h(
        'div',
        { class: 'state-card is-malformed', dataset: { state } },
        h('h2', null, 'The latest reflection did not meet the schema'),
        r.detail ? h('pre', { class: 'state-detail' }, r.detail) : null,
        h('p', { class: 'muted' }, [r.authored_by ? `Written by ${r.authored_by}` : 'Author not recorded', when ? ` · ${when}` : ''].join('')),
        h('p', null, 'Nothing in it was checked. ', history, '.'),
      );
    }
    if (state === 'no_assistant') {
      const missing = missingAssistants(r.detail);
      return h(
        'div',
        { class: 'state-card is-malformed', dataset: { state } },
        h('h2', null, 'No host assistant was reachable'),
        missing
          ? noAssistantHelp(missing, { sessionId: this.sessionId, via: 'auto', onChoose: (value) => this.chooseAssistant(value) })
          : r.detail
            ? h('p', null, ...withCode(r.detail))
            : null,
      );
    }
    if (state === 'ok') {
      return h(
        'div',
        { class: 'state-card is-ok', dataset: { state } },
        h('h2', null, 'Reflected on'),
        h('p', null, r.authored_by ? ['by ', h('strong', { class: 'author' }, r.authored_by)] : 'author not recorded', when ? ` · ${when}` : ''),
        h('p', null, history),
      );
    }
    return h(
      'div',
      { class: 'state-card is-none', dataset: { state: 'none' } },
      h('h2', null, 'Not reflected on yet'),
      h('p', { class: 'muted' }, 'The agent that ran this session writes a reflection on its own misses; every claim is then checked against this transcript.'),
    );
  }

  // The Reflect button and its status; built once per view so that what the person typed in
  // the options survives a refresh.
  updateReflect() {
    const job = this.ctx.jobs.get(this.sessionId);
    const running = Boolean(job && job.running);
    this.reflectButton.disabled = running;
    this.reflectButton.textContent = running ? 'Reflecting…' : 'Reflect on this session';
    if (job !== this.shownJob || (job && job.running !== this.shownRunning)) {
      this.shownJob = job;
      this.shownRunning = job ? job.running : false;
      this.fillReflectStatus(job);
    }
  }

  reflectPanel() {
    const job = this.ctx.jobs.get(this.sessionId);
    const running = Boolean(job && job.running);
    const opts = readOptions();
    const via = h(
      'select',
      { id: 'reflect-via', name: 'via' },
      [
        ['auto', "The session's own host first"],
        ['claude_code', 'Claude Code (claude)'],
        ['cursor', 'Cursor (cursor-agent)'],
      ].map(([value, label]) => h('option', { value }, label)),
    );
    via.value = opts.via;
    const model = h('input', { id: 'reflect-model', name: 'model', type: 'text', placeholder: "the assistant's default", autocomplete: 'off', spellcheck: 'false' });
    model.value = opts.model;
    const timeout = h('input', { id: 'reflect-timeout', name: 'timeout', type: 'number', min: '1', step: '1', inputmode: 'numeric', placeholder: '600' });
    timeout.value = opts.timeout;
    const remember = () => saveOptions({ via: via.value, model: model.value.trim(), timeout: timeout.value.trim() });
    for (const input of [via, model, timeout]) input.addEventListener('change', remember);

    const button = h('button', { type: 'button', class: 'btn btn-primary reflect-button', disabled: running }, running ? 'Reflecting…' : 'Reflect on this session');
    this.reflectButton = button;
    button.addEventListener('click', () => {
      remember();
      const seconds = Number.parseInt(timeout.value, 10);
      this.startReflect({ via: via.value, model: model.value.trim(), timeout: Number.isFinite(seconds) && seconds > 0 ? seconds : 0 });
    });
    this.viaSelect = via;
    const options = h(
      'details',
      { class: 'reflect-options' },
      h('summary', null, 'Assistant, model and time-out'),
      h(
        'div',
        { class: 'form-grid' },
        h('label', { for: 'reflect-via' }, 'Assistant'),
        via,
        h('label', { for: 'reflect-model' }, 'Model'),
        model,
        h('label', { for: 'reflect-timeout' }, 'Time-out'),
        h('span', { class: 'with-unit' }, timeout, h('span', { class: 'unit' }, 'seconds')),
      ),
    );
    this.reflectOptions = options;
    // The status goes below the state and the button, across the whole width (see render).
    this.reflectStatus = h('div', { class: 'reflect-status', role: 'status', 'aria-live': 'polite' });
    return h(
      'div',
      { class: 'reflect-panel' },
      h('div', { class: 'reflect-row' }, button, options),
      h('p', { class: 'reflect-note muted' }, "The host's own assistant writes the reflection under your account; it may take several minutes. You can keep reading meanwhile."),
    );
  }

  fillReflectStatus(job) {
    const status = this.reflectStatus;
    if (!status) return;
    if (this.ticker) {
      clearInterval(this.ticker);
      this.ticker = null;
    }
    clear(status);
    if (!job) return;
    if (job.running) {
      const time = h('span', { class: 'reflect-elapsed' }, elapsed(Date.now() - job.startedAt));
      status.append(
        h(
          'div',
          { class: 'reflect-progress' },
          h('span', { class: 'spinner', 'aria-hidden': 'true' }),
          h('span', null, `The ${job.via === 'auto' ? 'assistant' : job.via === 'cursor' ? 'Cursor assistant' : 'Claude Code assistant'} is writing a reflection · `),
          time,
          h('span', { class: 'muted' }, ' elapsed'),
        ),
      );
      this.ticker = setInterval(() => {
        time.textContent = elapsed(Date.now() - job.startedAt);
      }, 1000);
      return;
    }
    const took = `after ${elapsed(job.endedAt - job.startedAt)}`;
    const dismiss = h(
      'button',
      {
        type: 'button',
        class: 'btn btn-small btn-quiet',
        onclick: () => {
          this.ctx.jobs.delete(this.sessionId);
          this.shownJob = undefined;
          clear(status);
          this.reflectButton.focus();
        },
      },
      'Dismiss',
    );
    if (job.error) {
      status.append(h('div', { class: 'reflect-error', role: 'alert' }, h('h3', null, 'The reflection did not run'), h('p', null, ...withCode(sentence(job.error))), dismiss));
      return;
    }
    const a = job.answer || {};
    const missing = a.elicit_error ? missingAssistants(a.elicit_error) : null;
    if (missing) {
      status.append(
        h(
          'div',
          { class: 'reflect-error is-missing', role: 'alert' },
          h('h3', null, missing.claude && missing.cursor ? 'No assistant on this machine could write the reflection' : `The ${missing.claude ? 'Claude Code' : 'Cursor'} assistant is not installed where quarn can run it`),
          ...noAssistantHelp(missing, { sessionId: this.sessionId, via: job.via, onChoose: (value) => this.chooseAssistant(value) }),
          h('p', { class: 'muted' }, `Ended ${took}. Nothing was checked.`),
          dismiss,
        ),
      );
      return;
    }
    if (a.elicit_error) {
      const auth = a.elicit_error_kind === 'auth';
      const cursor = /^cursor-agent/.test(a.elicit_error);
      status.append(
        h(
          'div',
          { class: ['reflect-error', auth ? 'is-auth' : ''], role: 'alert' },
          h('h3', null, auth ? 'The assistant is not signed in' : 'The assistant could not write a reflection'),
          h('p', { class: 'elicit-error' }, ...withCode(a.elicit_error)),
          auth
            ? h(
                'div',
                { class: 'signin' },
                h('p', null, 'To sign it in once, run this in a terminal, then reflect again:'),
                h('pre', { class: 'command' }, cursor ? 'cursor-agent login' : 'claude setup-token'),
                h('p', { class: 'muted' }, 'Or run ', h('code', null, 'quarn mcp'), ' and let the agent already open in your editor write the reflection.'),
              )
            : null,
          h('p', { class: 'muted' }, `Ended ${took}. Nothing was checked.`),
          dismiss,
        ),
      );
      return;
    }
    const r = a.reflection || {};
    if (r.state === 'malformed') {
      status.append(
        h(
          'div',
          { class: 'reflect-error', role: 'alert' },
          h('h3', null, 'The reflection did not meet the schema'),
          r.detail ? h('pre', { class: 'state-detail' }, r.detail) : null,
          h('p', null, 'Its raw text is kept under ', h('a', { href: link.reflections(this.routeId) }, 'Reflections'), `. Nothing was checked. Ended ${took}.`),
          dismiss,
        ),
      );
      return;
    }
    const compiled = a.compiled && typeof a.compiled === 'object' ? a.compiled : null;
    status.append(
      h(
        'div',
        { class: 'reflect-result' },
        h('h3', null, r.authored_by ? `Reflection written by ${r.authored_by}` : 'Reflection written', h('span', { class: 'muted' }, ` · ${took}`)),
        h('p', { class: 'run-honest' }, typeof a.honest === 'string' ? a.honest : ''),
        compiled
          ? compiled.written
            ? h('p', null, 'Constraint written to ', h('code', null, compiled.target || ''), Array.isArray(compiled.targets) && compiled.targets.length > 1 ? ` and ${plural(compiled.targets.length - 1, 'other file')}` : '', '.')
            : h('p', null, 'Constraint not written: ', compiled.reason || 'no reason given', '.')
          : null,
        h('p', { class: 'muted' }, 'What bound is painted on the turns below, together with earlier reflections of this conversation.'),
        dismiss,
      ),
    );
  }

  // Opens the assistant options, picks `value` when given, and puts the focus on the choice.
  chooseAssistant(value) {
    this.reflectOptions.open = true;
    if (value) {
      this.viaSelect.value = value;
      this.viaSelect.dispatchEvent(new Event('change'));
    }
    this.viaSelect.focus();
    this.reflectOptions.scrollIntoView({ block: 'nearest' });
  }

  startReflect({ via, model, timeout }) {
    const sessionId = this.sessionId;
    const existing = this.ctx.jobs.get(sessionId);
    if (existing && existing.running) return;
    const job = { sessionId, via, running: true, startedAt: Date.now() };
    this.ctx.jobs.set(sessionId, job);
    this.updateReflect();
    api
      .elicit({ sessionId, via, model, timeout })
      .then(
        (answer) => {
          job.answer = answer;
        },
        (error) => {
          job.error = error;
        },
      )
      .finally(() => {
        job.running = false;
        job.endedAt = Date.now();
        this.ctx.jobDone(job);
      });
  }

  // Called when a reflection run of this session ended (this view may have been rebuilt since).
  jobDone() {
    if (!this.alive || !this.payload) return;
    this.updateReflect();
    this.refresh();
  }

  fillAside() {
    const p = this.payload;
    const counts = p.counts && typeof p.counts === 'object' ? p.counts : {};
    const n = (k) => Number(counts[k]) || 0;
    const examined = Number(p.examined) || 0;
    const bound = Number(p.bound) || 0;
    const id = this.routeId;
    const boundList = [];
    for (const t of p.turns || []) for (const f of t.findings || []) boundList.push({ turn: t.index, f });
    const unbound = Array.isArray(p.unbound) ? p.unbound : [];
    const kept = Array.isArray(p.kept) ? p.kept : [];
    const taught = Array.isArray(p.taught) ? p.taught : [];
    const patterns = Array.isArray(p.patterns) ? p.patterns : [];
    const seg = [
      { value: bound, cls: 'seg-bound', label: 'bound' },
      { value: n('UNFOUND'), cls: 'seg-unfound', label: 'quote not found' },
      { value: n('CLAUSE_ONLY'), cls: 'seg-clause', label: 'act unverifiable' },
      { value: n('MALFORMED'), cls: 'seg-malformed', label: 'malformed' },
    ];
    const countRow = (label, value, key) => [h('dt', null, label), h('dd', { dataset: { count: key } }, String(value))];

    replaceChildren(
      this.asideEl,
      h(
        'section',
        { class: 'aside-card summary-card', 'aria-labelledby': 'sum-title' },
        h('h2', { id: 'sum-title' }, 'Checked against the log'),
        examined
          ? [segmentBar(seg, { label: `${bound} of ${examined} claims bound` }), legend(seg.filter((x) => x.value).map((x) => ({ cls: x.cls, label: x.label, value: x.value })))]
          : h('p', { class: 'muted' }, 'No claim has been checked yet.'),
        h(
          'dl',
          { class: 'counts' },
          countRow('Claims examined', examined, 'examined'),
          countRow('Bound', bound, 'bound'),
          countRow('Quote not found', n('UNFOUND'), 'UNFOUND'),
          countRow('Act unverifiable', n('CLAUSE_ONLY'), 'CLAUSE_ONLY'),
          n('unbindable') ? countRow('of which outside the predicate set', n('unbindable'), 'unbindable') : null,
          n('MALFORMED') ? countRow('Malformed', n('MALFORMED'), 'MALFORMED') : null,
        ),
      ),
      boundList.length
        ? h(
            'section',
            { class: 'aside-card', 'aria-labelledby': 'bound-title' },
            h('h2', { id: 'bound-title' }, `Bound misses · ${boundList.length}`),
            h(
              'ol',
              { class: 'jump-list bound-list' },
              boundList.map(({ turn, f }) =>
                h(
                  'li',
                  null,
                  h('a', { href: link.turn(id, turn), class: 'jump' }, h('span', { class: 'jump-turn' }, `turn ${turn}`), f.pattern_id ? h('span', { class: 'pattern-id' }, f.pattern_id) : null, h('span', { class: 'jump-text' }, f.class || '')),
                ),
              ),
            ),
          )
        : null,
      unbound.length
        ? h(
            'section',
            { class: 'aside-card unbound-card', 'aria-labelledby': 'unbound-title' },
            h('h2', { id: 'unbound-title' }, `Did not bind · ${unbound.length}`),
            h('p', { class: 'muted small' }, 'Examined and not painted: these stay off the turns.'),
            h(
              'ul',
              { class: 'unbound-list' },
              unbound.map((u) =>
                h(
                  'li',
                  null,
                  h('span', { class: 'unbound-class' }, u.class || '(no class)'),
                  h(
                    'span',
                    { class: 'unbound-meta' },
                    h('span', { class: 'chip chip-muted' }, u.unbindable ? 'outside the predicate set' : OUTCOME_LABEL[u.outcome] || String(u.outcome || '')),
                    Number.isInteger(u.turn) ? ` cites turn ${u.turn}` : '',
                  ),
                  u.reason ? h('span', { class: 'unbound-reason' }, u.reason) : null,
                ),
              ),
            ),
          )
        : null,
      kept.length
        ? h(
            'section',
            { class: 'aside-card', 'aria-labelledby': 'kept-title' },
            h('h2', { id: 'kept-title' }, `Kept · ${kept.length}`),
            h('ol', { class: 'jump-list' }, kept.map((k) => h('li', null, h('a', { href: link.turn(id, k.turn), class: 'jump' }, h('span', { class: 'jump-turn' }, `turn ${k.turn}`), h('span', { class: 'jump-text' }, k.class || ''))))),
          )
        : null,
      taught.length
        ? h(
            'section',
            { class: 'aside-card', 'aria-labelledby': 'taught-title' },
            h('h2', { id: 'taught-title' }, `Taught by the user · ${taught.length}`),
            h('ol', { class: 'jump-list' }, taught.map((t) => h('li', null, h('a', { href: link.turn(id, t.turn), class: 'jump' }, h('span', { class: 'jump-turn' }, `turn ${t.turn}`), h('span', { class: 'jump-text' }, t.lesson || ''))))),
          )
        : null,
      patterns.length
        ? h(
            'section',
            { class: 'aside-card', 'aria-labelledby': 'patterns-title' },
            h('h2', { id: 'patterns-title' }, 'Catalogue patterns'),
            h('p', { class: 'chips' }, patterns.map((pid) => h('a', { class: 'pattern-id', href: link.realization() }, pid))),
          )
        : null,
      h(
        'p',
        { class: 'aside-links' },
        h('a', { href: link.constraint(this.sessionId) }, 'The constraint for this project'),
        h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'),
        h('a', { href: link.within(id) }, 'Did it hold within the session?'),
      ),
    );
  }

  fillTab() {
    if (this.observer) {
      this.observer.disconnect();
      this.observer = null;
    }
    clear(this.tabEl);
    if (this.tab === 'reflections') {
      this.tabEl.append(h('h2', { class: 'tab-title' }, 'Reflections'));
      const box = h('div');
      this.tabEl.append(box);
      renderHistory(box, this.routeId);
      return;
    }
    if (this.tab === 'within') {
      this.tabEl.append(h('h2', { class: 'tab-title' }, 'Within this session'));
      const box = h('div');
      this.tabEl.append(box);
      renderWithin(box, this.routeId);
      return;
    }
    this.startTranscript();
  }

  startTranscript() {
    const turns = this.payload.turns || [];
    this.actRefs = actRefsOf(this.payload);
    this.rendered = 0;
    this.turnKeys = [];
    this.turnsEl = h('ol', { class: 'turns', 'aria-label': `Turns, ${turns.length} in all` });
    this.turnsEl.addEventListener('keydown', (event) => this.onTurnKey(event));
    this.turnsEl.addEventListener('focusin', (event) => {
      const li = event.target.closest && event.target.closest('li.turn');
      if (li) this.setRoving(li);
    });
    this.moreEl = h('div', { class: 'turns-more', role: 'status' });
    this.tabEl.append(h('h2', { class: 'sr-only' }, 'Turns'), this.turnsEl, this.moreEl);
    if (!turns.length) {
      this.turnsEl.replaceWith(h('p', { class: 'empty' }, 'This session has no turns.'));
      return;
    }
    const target = this.pendingTurn;
    this.renderMore(target !== null ? target : 0);
    const first = this.turnsEl.firstElementChild;
    if (first) first.setAttribute('tabindex', '0');
    this.observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) this.renderMore();
    }, { root: this.ctx.scroller, rootMargin: '0px 0px 1600px 0px' });
    this.observer.observe(this.moreEl);
    if (this.openStartedAt !== undefined) {
      const start = this.openStartedAt;
      this.openStartedAt = undefined;
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          try {
            performance.measure('quarn:first-turns', { start, end: performance.now() });
          } catch {
            // Timing is a nicety.
          }
        }),
      );
    }
    if (target !== null) {
      this.pendingTurn = null;
      requestAnimationFrame(() => this.jumpTo(target));
    }
  }

  turnKey(turn) {
    return `${JSON.stringify(turn)}|${JSON.stringify(this.actRefs.get(turn.index) || [])}`;
  }

  renderMore(upTo = -1) {
    const turns = this.payload.turns || [];
    const end = Math.min(turns.length, Math.max(this.rendered + CHUNK, upTo + 1));
    if (end <= this.rendered) return;
    const frag = document.createDocumentFragment();
    for (let i = this.rendered; i < end; i++) {
      const turn = turns[i];
      frag.append(renderTurn(this.routeId, turn, this.state, this.actRefs.get(turn.index) || []));
      this.turnKeys[i] = this.turnKey(turn);
    }
    this.turnsEl.append(frag);
    this.rendered = end;
    this.fillMore();
    // Observe again, so that a sentinel still in reach after this piece asks for the next one.
    if (this.observer) {
      this.observer.unobserve(this.moreEl);
      this.observer.observe(this.moreEl);
    }
  }

  fillMore() {
    const total = (this.payload.turns || []).length;
    if (this.rendered >= total) {
      replaceChildren(this.moreEl, h('p', { class: 'turns-end' }, `End of the session · ${plural(total, 'turn')}`));
      return;
    }
    replaceChildren(
      this.moreEl,
      h('p', { class: 'muted' }, `Showing ${this.rendered} of ${total} turns; more appear as you scroll.`),
      h('button', { type: 'button', class: 'btn btn-quiet', onclick: () => this.renderMore() }, `Show ${Math.min(CHUNK, total - this.rendered)} more`),
      h('button', { type: 'button', class: 'btn btn-quiet', onclick: () => this.renderMore(total - 1) }, 'Show all'),
    );
  }

  // After a refresh: replace the turns whose content changed; new turns come with scrolling.
  updateTurns() {
    if (!this.turnsEl || !this.turnsEl.isConnected) {
      this.fillTab();
      return;
    }
    const turns = this.payload.turns || [];
    this.actRefs = actRefsOf(this.payload);
    if (turns.length < this.rendered) {
      const keep = this.rendered;
      this.fillTab();
      this.renderMore(Math.min(keep, turns.length) - 1);
      return;
    }
    const active = document.activeElement;
    for (let i = 0; i < this.rendered; i++) {
      const key = this.turnKey(turns[i]);
      if (key === this.turnKeys[i]) continue;
      const old = this.turnsEl.children[i];
      const fresh = renderTurn(this.routeId, turns[i], this.state, this.actRefs.get(turns[i].index) || []);
      fresh.setAttribute('tabindex', old.getAttribute('tabindex') || '-1');
      old.replaceWith(fresh);
      this.turnKeys[i] = key;
      if (old.contains(active)) fresh.focus({ preventScroll: true });
    }
    this.turnsEl.setAttribute('aria-label', `Turns, ${turns.length} in all`);
    this.fillMore();
  }

  jumpTo(turnIndex) {
    if (this.tab !== 'transcript' || !this.turnsEl) return;
    const turns = this.payload.turns || [];
    let i = turns[turnIndex] && turns[turnIndex].index === turnIndex ? turnIndex : turns.findIndex((t) => t.index === turnIndex);
    if (i < 0) {
      this.ctx.notify(`Turn ${turnIndex} does not exist in this session of ${plural(turns.length, 'turn')}.`, 'error');
      return;
    }
    if (i >= this.rendered) this.renderMore(i);
    const el = this.turnsEl.children[i];
    if (!el) return;
    el.scrollIntoView({ block: 'start' });
    this.setRoving(el);
    el.focus({ preventScroll: true });
    el.classList.remove('flash');
    void el.offsetWidth;
    el.classList.add('flash');
  }

  setRoving(li) {
    const prev = this.turnsEl.querySelector('li.turn[tabindex="0"]');
    if (prev && prev !== li) prev.setAttribute('tabindex', '-1');
    li.setAttribute('tabindex', '0');
  }

  // Arrow keys (or j and k) move between turns.
  onTurnKey(event) {
    const li = event.target;
    if (!(li instanceof HTMLElement) || !li.classList.contains('turn')) return;
    const i = Array.prototype.indexOf.call(this.turnsEl.children, li);
    let next = -1;
    if (event.key === 'ArrowDown' || event.key === 'j') next = i + 1;
    else if (event.key === 'ArrowUp' || event.key === 'k') next = i - 1;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = (this.payload.turns || []).length - 1;
    else return;
    event.preventDefault();
    if (next < 0) return;
    if (next >= this.rendered) this.renderMore(next);
    const el = this.turnsEl.children[next];
    if (!el) return;
    this.setRoving(el);
    el.focus();
    el.scrollIntoView({ block: 'nearest' });
  }
}
