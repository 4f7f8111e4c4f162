// The page: the shell (top bar, sidebar, main area, notices), the routes behind the address's
// hash, and the live link to the server. The page polls /api/state and fetches the current view
// again only when the token moves; it asks /api/health for the server's start time now and then
// and after any outage, and reloads itself once when the server it talks to is a new one (an
// upgrade or a restart), so that a page never mixes old scripts with a new API. While the server
// does not answer, a banner says so, and the page recovers by itself.

import { api, Refusal, Unreachable } from './api.js?v=__BUILD__';
import { h, clear, replaceChildren, link, problem, withCode } from './dom.js?v=__BUILD__';
import { Sidebar } from './views/sidebar.js?v=__BUILD__';
import { Capture, capturePopover } from './views/capture.js?v=__BUILD__';
import { SessionView } from './views/session.js?v=__BUILD__';
import { RealizationView } from './views/realization.js?v=__BUILD__';
import { ConstraintView } from './views/constraint.js?v=__BUILD__';
import { CatalogView } from './views/catalog.js?v=__BUILD__';

// How often the state token is asked for, while the page is visible and while it is hidden.
const POLL_MS = 2000;
const HIDDEN_POLL_MS = 10000;
// Every this many polls, the start time is asked for instead of the token.
const HEALTH_EVERY = 15;
const RELOADED_KEY = 'quarn.reloaded-for';

const $ = (id) => document.getElementById(id);

const ctx = {
  scroller: $('main'),
  jobs: new Map(),
  lastSessionId: '',
  sidebar: null,
  sidebarReady: Promise.resolve(),
  notify,
  captured,
  jobDone,
};

let current = null; // the view on screen
let baseline = null; // {session, token} the view's data was read at
let startedAt = '';
let reachable = true;
let polls = 0;
let pollTimer = null;
let openStartedAt; // when a session link was clicked, for the first-turns measure

// ---------------------------------------------------------------------------------------------
// Notices: short messages in a corner; refusals and errors stay until closed.

function notify(message, kind = 'info') {
  const area = $('notices');
  const persistent = kind === 'error' || kind === 'refusal' || kind === 'progress';
  const note = h(
    'div',
    { class: `notice is-${kind}`, role: kind === 'error' || kind === 'refusal' ? 'alert' : 'status' },
    h('p', { class: 'notice-text' }, ...(Array.isArray(message) ? message : withCode(message))),
  );
  const close = () => note.remove();
  if (kind !== 'progress') {
    note.append(h('button', { type: 'button', class: 'notice-close', 'aria-label': 'Dismiss', onclick: close }, '×'));
  }
  area.append(note);
  if (!persistent) setTimeout(close, 6000);
  return { close };
}

// ---------------------------------------------------------------------------------------------
// Routes: #/session/<id>[/turn/<n>|/reflections|/within], #/realization, #/constraint[/<id>],
// #/catalog. Each part of the hash is percent-decoded on its own, so an id cannot add a part.

function decode(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

export function parseRoute(hash) {
  const parts = String(hash || '')
    .replace(/^#\/?/, '')
    .split('/')
    .filter((p, i, all) => p !== '' || i < all.length - 1)
    .map(decode);
  const [head, id, sub, arg] = parts;
  switch (head) {
    case undefined:
    case '':
      return { name: 'home' };
    case 'session':
      if (!id) return { name: 'home' };
      if (sub === 'turn' && /^\d+$/.test(arg || '')) return { name: 'session', id, tab: 'transcript', turn: Number(arg) };
      if (sub === 'reflections' || sub === 'within') return { name: 'session', id, tab: sub };
      return { name: 'session', id, tab: 'transcript' };
    case 'within':
      return id ? { name: 'session', id, tab: 'within' } : { name: 'home' };
    case 'realization':
      return { name: 'realization' };
    case 'constraint':
      return { name: 'constraint', id: id || '' };
    case 'catalog':
    case 'catalogue':
      return { name: 'catalog' };
    default:
      return { name: 'unknown', path: parts.join('/') };
  }
}

class HomeView {
  constructor() {
    this.pollSession = '';
    this.el = h('section', { class: 'view view-pad view-home', 'aria-labelledby': 'view-title' });
  }
  destroy() {}
  async load() {
    await ctx.sidebarReady;
    if (current !== this) return;
    const newest = ctx.sidebar.newestCaptured();
    if (newest && parseRoute(location.hash).name === 'home') {
      location.replace(link.session(newest.session_id));
      return;
    }
    replaceChildren(
      this.el,
      h('h1', { id: 'view-title', class: 'view-title' }, 'No session is open'),
      h('p', { class: 'view-lead' }, 'Pick a session on the left to see what its agent claimed about its own misses and what of it was proven against the transcript. Or bring in a transcript:'),
      capture.panel(),
    );
  }
  refresh() {}
}

class UnknownView {
  constructor(route) {
    this.pollSession = '';
    this.el = h(
      'section',
      { class: 'view view-pad', 'aria-labelledby': 'view-title' },
      h('h1', { id: 'view-title', class: 'view-title' }, 'Nothing here'),
      problem(`The page has no view at #/${route.path}.`, h('p', null, h('a', { href: '#/' }, 'Go to the newest session'))),
    );
  }
  destroy() {}
  load() {}
  refresh() {}
}

function makeView(route) {
  switch (route.name) {
    case 'session':
      return new SessionView(ctx, { ...route, openStartedAt: takeOpenStart(route.id) });
    case 'realization':
      return new RealizationView(ctx);
    case 'constraint':
      return new ConstraintView(ctx, route);
    case 'catalog':
      return new CatalogView(ctx);
    case 'unknown':
      return new UnknownView(route);
    default:
      return new HomeView();
  }
}

function takeOpenStart(id) {
  const t = openStartedAt && openStartedAt.id === id ? openStartedAt.at : undefined;
  openStartedAt = undefined;
  return t;
}

async function route() {
  const r = parseRoute(location.hash);
  if (r.name === 'session') ctx.lastSessionId = r.id;
  ctx.sidebar.setCurrent(r.name === 'session' ? r.id : '');
  updateNav(r);
  closeSidebarOverlay();
  if (r.name === 'session' && current instanceof SessionView && current.routeId === r.id) {
    current.update(r);
    return;
  }
  if (current) current.destroy();
  const view = makeView(r);
  current = view;
  baseline = null;
  replaceChildren(ctx.scroller, view.el);
  ctx.scroller.scrollTop = 0;
  document.title = titleFor(r);
  const session = view.pollSession || '';
  let token = null;
  try {
    token = (await api.state(session)).token;
  } catch {
    // The poll will tell.
  }
  await view.load();
  if (current === view) {
    baseline = token === null ? null : { session, token };
    if (view instanceof SessionView && view.payload) document.title = `${view.payload.title || 'Session'} · quarn`;
  }
}

function titleFor(r) {
  switch (r.name) {
    case 'realization':
      return 'Realization · quarn';
    case 'constraint':
      return 'Constraint · quarn';
    case 'catalog':
      return 'Catalogue · quarn';
    default:
      return 'quarn';
  }
}

function updateNav(r) {
  const nav = $('nav');
  const sessionHref = ctx.lastSessionId ? link.session(ctx.lastSessionId) : '#/';
  for (const a of nav.querySelectorAll('a[data-view]')) {
    const view = a.dataset.view;
    if (view === 'session') a.setAttribute('href', sessionHref);
    if (view === 'constraint') a.setAttribute('href', link.constraint(ctx.lastSessionId));
    const active = view === r.name || (view === 'session' && (r.name === 'home' || r.name === 'session'));
    if (active) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

// ---------------------------------------------------------------------------------------------
// Live: the state poll, the start time and the unreachable banner.

function setReachable(yes) {
  if (yes === reachable) return;
  reachable = yes;
  const banner = $('banner');
  banner.hidden = yes;
  document.documentElement.classList.toggle('is-offline', !yes);
  const live = $('live');
  if (live) {
    live.textContent = yes ? 'live' : 'offline';
    live.className = yes ? 'live is-live' : 'live is-offline';
  }
  if (yes) notify('The server answers again.', 'ok');
}

function reloadFor(started) {
  let done = '';
  try {
    done = sessionStorage.getItem(RELOADED_KEY) || '';
  } catch {
    done = '';
  }
  if (done === started) {
    // Already reloaded for this server once; do not loop.
    startedAt = started;
    return false;
  }
  try {
    sessionStorage.setItem(RELOADED_KEY, started);
  } catch {
    // Without storage the page still reloads once: the new page starts from the new time.
  }
  location.reload();
  return true;
}

async function checkHealth() {
  const health = await api.health();
  // A server is known by its start time and its build: a newer engine that replaced the process
  // within the same second still differs by its build.
  const started =
    typeof health.started_at === 'string' ? `${health.started_at}|${typeof health.build === 'string' ? health.build : ''}` : '';
  if (startedAt && started && started !== startedAt) {
    if (reloadFor(started)) return true;
  }
  if (!startedAt) startedAt = started;
  showHealth(health);
  return false;
}

function showHealth(health) {
  const foot = $('server');
  clear(foot).append(
    h('span', { id: 'live', class: reachable ? 'live is-live' : 'live is-offline' }, reachable ? 'live' : 'offline'),
    h('span', { class: 'foot-item', title: health.store || '' }, 'store ', h('code', null, shortPath(health.store || ''))),
    h('span', { class: 'foot-item' }, `engine ${health.engine_version || '?'}`),
    health.delivery ? h('span', { class: 'foot-item' }, `delivery ${health.delivery}`) : null,
  );
}

function shortPath(p) {
  return p.length > 36 ? `…${p.slice(-35)}` : p;
}

async function poll() {
  pollTimer = null;
  polls += 1;
  try {
    if (!reachable || polls % HEALTH_EVERY === 0) {
      if (await checkHealth()) return;
    }
    const session = current ? current.pollSession || '' : '';
    const state = await api.state(session);
    setReachable(true);
    const seen = baseline;
    baseline = { session, token: state.token };
    if (seen && seen.session === session && seen.token !== state.token) await refreshAll();
  } catch (error) {
    if (error instanceof Unreachable) setReachable(false);
    else if (error instanceof Refusal) {
      setReachable(true);
      showProblemBanner(error.message);
    }
  } finally {
    schedule();
  }
}

function schedule(ms) {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, ms ?? (document.hidden ? HIDDEN_POLL_MS : POLL_MS));
}

async function refreshAll() {
  const view = current;
  ctx.sidebar.load();
  if (view && view.refresh) await view.refresh();
}

let problemShown = '';
function showProblemBanner(text) {
  if (problemShown === text) return;
  problemShown = text;
  notify(text, 'error');
}

// ---------------------------------------------------------------------------------------------
// Capture and reflection results arrive here from the views.

function captured(answer) {
  popover.close();
  ctx.sidebar.noteSession(answer, { captured: true });
  ctx.sidebar.load();
  const id = answer.session_id;
  if (!id) return;
  if (current instanceof SessionView && current.routeId === id) current.refresh();
  else location.hash = link.session(id);
}

function jobDone(job) {
  if (current instanceof SessionView && current.sessionId === job.sessionId) {
    current.jobDone(job);
    return;
  }
  const row = ctx.sidebar.rowOf(job.sessionId);
  const name = row && row.title ? row.title : job.sessionId;
  notify(['The reflection on ', h('a', { href: link.session(job.sessionId) }, name), ' has ended.'], 'info');
}

// ---------------------------------------------------------------------------------------------
// The shell.

function closeSidebarOverlay() {
  document.body.classList.remove('sidebar-open');
  const toggle = $('sidebar-toggle');
  if (toggle) toggle.setAttribute('aria-expanded', 'false');
}

function wireShell() {
  $('skip').addEventListener('click', () => ctx.scroller.focus());
  const toggle = $('sidebar-toggle');
  toggle.addEventListener('click', () => {
    const open = !document.body.classList.contains('sidebar-open');
    document.body.classList.toggle('sidebar-open', open);
    toggle.setAttribute('aria-expanded', String(open));
    if (open) ctx.sidebar.search.focus();
  });
  // A click on a session link starts the first-turns measure.
  $('sidebar').addEventListener('click', (event) => {
    const a = event.target.closest && event.target.closest('a[data-id]');
    if (a) openStartedAt = { id: a.dataset.id, at: event.timeStamp || performance.now() };
  });
  document.addEventListener('keydown', (event) => {
    const typing = event.target instanceof HTMLElement && (event.target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(event.target.tagName));
    if (event.key === '/' && !typing && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      document.body.classList.add('sidebar-open');
      ctx.sidebar.search.focus();
    } else if (event.key === 'Escape' && document.body.classList.contains('sidebar-open')) {
      closeSidebarOverlay();
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) schedule(0);
  });
  window.addEventListener('hashchange', route);
}

// The poll interval, for whoever watches the page (the browser tests wait for two polls).
document.documentElement.dataset.pollMs = String(POLL_MS);

const sidebar = new Sidebar($('sidebar-body'), ctx);
ctx.sidebar = sidebar;
const capture = new Capture(ctx);
const popover = capturePopover(capture, $('capture-button'));
$('capture-anchor').append(popover.el);
wireShell();
ctx.sidebarReady = sidebar.load();
checkHealth().catch((error) => {
  if (error instanceof Unreachable) setReachable(false);
});
route().finally(() => schedule());
