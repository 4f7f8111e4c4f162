// One turn of a session as the page shows it: its text formatted from the markdown it was
// written in (long texts folded until opened; the text as written one click away), its thinking
// (folded), its tool calls with their outcomes and the edits they made as line differences, and,
// painted on it, only what bound: each bound miss with its quote marked in the text and the act
// that proved it, each kept entry and each lesson. Everything from the transcript goes in as
// text nodes.

import { h, link, plural, sr, pathText } from '../dom.js?v=__BUILD__';
import { renderMarkdown, textMap, markRanges } from '../markdown.js?v=__BUILD__';
import { editOf, lineDiff, patchLines } from '../diff.js?v=__BUILD__';

// A text longer than this (or with more lines) is folded to a preview until opened.
const FOLD_CHARS = 2400;
const FOLD_LINES = 40;
const PREVIEW_CHARS = 900;
const PREVIEW_LINES = 14;
// Tool lists longer than this start folded.
const OPEN_TOOLS = 4;
// A tool target longer than this is cut until opened.
const TARGET_CHARS = 160;

const FOLD = {
  '\u2018': "'",
  '\u2019': "'",
  '\u201a': "'",
  '\u201b': "'",
  '\u201c': '"',
  '\u201d': '"',
  '\u201e': '"',
  '\u2013': '-',
  '\u2014': '-',
  '\u2212': '-',
  '\u2026': '...',
};

// Text folded for matching (white space runs as one blank, quotes, dashes, case), with the
// position in the original text of every folded character. `drop` leaves out the characters it
// matches (the marks of emphasis and code, when a quote in markdown is looked for in the words
// the markdown shows).
function folded(text, drop = null) {
  let out = '';
  const map = [];
  let blank = false;
  for (let k = 0; k < text.length; k++) {
    let c = text[k];
    if (drop && drop.test(c)) continue;
    if (/\s/u.test(c)) {
      if (blank) continue;
      blank = true;
      c = ' ';
    } else {
      blank = false;
      c = FOLD[c] ?? c.toLowerCase();
    }
    for (const part of c) {
      out += part;
      for (let j = 0; j < part.length; j++) map.push(k);
    }
  }
  return { out, map };
}

// Where a quote stands in a text: [start, end) in the text, or null. Exact first, then with
// white space, quotation marks, dashes and case folded.
export function findQuote(text, quote, cache) {
  if (!text || typeof quote !== 'string' || !quote.trim()) return null;
  const exact = text.indexOf(quote);
  if (exact >= 0) return [exact, exact + quote.length];
  const trimmed = quote.trim();
  const exactTrimmed = text.indexOf(trimmed);
  if (exactTrimmed >= 0) return [exactTrimmed, exactTrimmed + trimmed.length];
  const ft = cache && cache.folded ? cache.folded : folded(text);
  if (cache) cache.folded = ft;
  const fq = folded(trimmed).out.trim();
  if (!fq) return null;
  const at = ft.out.indexOf(fq);
  if (at < 0) return null;
  return [ft.map[at], ft.map[at + fq.length - 1] + 1];
}

// The text with the given ranges marked: [{start, end, cls, title}]. Overlapping ranges are
// merged into the first.
function markedText(text, ranges) {
  const sorted = ranges.filter(Boolean).sort((a, b) => a.start - b.start || b.end - a.end);
  const out = [];
  let at = 0;
  for (const r of sorted) {
    if (r.start < at) continue;
    if (r.start > at) out.push(text.slice(at, r.start));
    out.push(h('mark', { class: r.cls, title: r.title }, text.slice(r.start, r.end)));
    at = r.end;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function preview(text) {
  let cut = Math.min(text.length, PREVIEW_CHARS);
  let lines = 0;
  for (let i = 0; i < cut; i++) {
    if (text.charCodeAt(i) === 10 && ++lines >= PREVIEW_LINES) {
      cut = i;
      break;
    }
  }
  return text.slice(0, cut).replace(/\s+$/u, '');
}

function isLong(text) {
  if (text.length > FOLD_CHARS) return true;
  let lines = 0;
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 10 && ++lines > FOLD_LINES) return true;
  return false;
}

// A turn the host wrote itself (hook feedback, a compaction summary, a command's echo) is shown as
// the host's note, never as the person's words.
const ROLE_LABEL = { user: 'User', assistant: 'Assistant', host: 'Host note' };

function roleLabel(role) {
  return ROLE_LABEL[role] || (role ? String(role) : 'Turn');
}

function turnRef(sessionId, turn, label) {
  return h('a', { class: 'turn-ref', href: link.turn(sessionId, turn) }, label || `turn ${turn}`);
}

// The act of a finding in one line: its kind and arguments, e.g. "path_never_opened (path: README.md)".
function actLine(act) {
  if (!act || typeof act !== 'object') return '';
  const args = Object.entries(act)
    .filter(([k]) => k !== 'kind')
    .map(([k, v]) => `${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`);
  return args.length ? `(${args.join('; ')})` : '';
}

function fields(pairs) {
  const dl = h('dl', { class: 'pc-fields' });
  for (const [label, value] of pairs) {
    if (value === undefined || value === null || value === '' || (Array.isArray(value) && !value.length)) continue;
    dl.append(h('dt', null, label), h('dd', null, value));
  }
  return dl;
}

function evidenceList(obj) {
  if (!obj || typeof obj !== 'object' || !Object.keys(obj).length) return null;
  return h(
    'dl',
    { class: 'pc-evidence-list' },
    Object.entries(obj).flatMap(([k, v]) => [h('dt', null, k), h('dd', null, typeof v === 'string' ? v : JSON.stringify(v))]),
  );
}

function findingCard(sessionId, turn, f) {
  const actTurn = Number.isInteger(f.act_turn) ? f.act_turn : null;
  const proved = [
    h('code', { class: 'act-kind' }, f.act_kind || (f.act && f.act.kind) || 'act'),
    f.act_reason ? ` — ${f.act_reason}` : '',
    actTurn !== null && actTurn !== turn.index ? [' · ', turnRef(sessionId, actTurn, `see turn ${actTurn}`)] : '',
  ];
  const evidence = evidenceList(f.act_evidence);
  const act = actLine(f.act);
  return h(
    'div',
    { class: 'painted finding', role: 'group', 'aria-label': `Bound miss: ${f.class || ''}` },
    h(
      'div',
      { class: 'pc-head' },
      h('span', { class: 'pc-kind' }, 'Miss'),
      f.pattern_id ? h('span', { class: 'pattern-id', title: 'catalogue pattern' }, f.pattern_id) : null,
      h('span', { class: 'pc-class finding-class' }, f.class || '(no class)'),
    ),
    fields([
      ['Said', h('q', { class: 'pc-quote' }, f.quote || '')],
      ['Proved by', proved],
      ['Axiom', f.axiom],
      ['Instead', f.instead],
      ['Breaks', f.breaks ? ['the lesson ', h('q', null, f.breaks)] : ''],
    ]),
    evidence || act
      ? h(
          'details',
          { class: 'pc-evidence' },
          h('summary', null, 'The act and its evidence'),
          act ? h('p', { class: 'pc-act' }, h('code', null, f.act_kind || ''), ' ', act) : null,
          evidence,
        )
      : null,
  );
}

function keptCard(sessionId, k) {
  return h(
    'div',
    { class: 'painted kept', role: 'group', 'aria-label': `Kept: ${k.class || ''}` },
    h('div', { class: 'pc-head' }, h('span', { class: 'pc-kind' }, 'Kept'), h('span', { class: 'pc-class kept-class' }, k.class || '(no class)')),
    fields([
      ['Evidence', h('q', { class: 'pc-quote' }, k.quote || '')],
      ['Why it held', k.reason],
    ]),
  );
}

function taughtCard(sessionId, t) {
  const applied = Number.isInteger(t.applied_turn) ? t.applied_turn : null;
  return h(
    'div',
    { class: 'painted taught', role: 'group', 'aria-label': `Lesson: ${t.lesson || ''}` },
    h('div', { class: 'pc-head' }, h('span', { class: 'pc-kind' }, 'Lesson'), h('span', { class: 'pc-class taught-class' }, t.lesson || '')),
    fields([
      ['The user said', h('q', { class: 'pc-quote' }, t.quote || '')],
      ['When', t.when],
      ['Applied', applied !== null ? ['by the agent at ', turnRef(sessionId, applied)] : ''],
    ]),
  );
}

function toolItem(call, outcome) {
  const target = call && typeof call.target === 'string' ? call.target : '';
  const long = target.length > TARGET_CHARS;
  const targetEl = target ? h('code', { class: 'tool-target' }, long ? `${target.slice(0, TARGET_CHARS)}…` : target) : null;
  const li = h(
    'li',
    { class: ['tool', outcome && outcome.error ? 'is-failed' : ''] },
    h('span', { class: 'tool-name' }, (call && call.name) || (outcome && outcome.name) || 'tool'),
    targetEl,
    long
      ? h(
          'button',
          {
            type: 'button',
            class: 'btn-link tool-more',
            onclick: (event) => {
              targetEl.textContent = target;
              event.currentTarget.remove();
            },
          },
          'show all',
        )
      : null,
    outcome ? outcomeChip(outcome) : null,
  );
  const edit = editOf(call);
  if (edit) li.append(editBlock(edit));
  if (outcome && typeof outcome.excerpt === 'string' && outcome.excerpt) li.append(outputFold(outcome.excerpt));
  return li;
}

// An edit's lines: unchanged runs longer than this keep CONTEXT lines at each end until opened.
const CONTEXT = 3;
const LONG_RUN = 2 * CONTEXT + 3;
// Rows drawn before a "show all" (a whole file written, say).
const DIFF_ROWS = 400;
// An edit with at most this many rows starts open.
const OPEN_ROWS = 60;

const OP_CLASS = { '+': 'is-add', '-': 'is-del', ' ': 'is-ctx', '@': 'is-hunk', h: 'is-head' };

function diffRow(o) {
  return h('div', { class: ['diff-line', OP_CLASS[o.op]] }, h('span', { class: 'diff-text' }, o.text));
}

// Rows of one change, long unchanged runs folded to their ends.
function diffRows(ops, box) {
  const rows = [];
  let k = 0;
  while (k < ops.length) {
    if (ops[k].op === ' ') {
      let end = k;
      while (end < ops.length && ops[end].op === ' ') end++;
      const run = ops.slice(k, end);
      const keepHead = k === 0 ? 0 : CONTEXT;
      const keepTail = end === ops.length ? 0 : CONTEXT;
      if (run.length > LONG_RUN && run.length > keepHead + keepTail) {
        for (const o of run.slice(0, keepHead)) rows.push(diffRow(o));
        const hidden = run.slice(keepHead, run.length - keepTail);
        const gap = h('button', { type: 'button', class: 'diff-gap btn-link' }, `⋯ ${plural(hidden.length, 'unchanged line')}`);
        gap.addEventListener('click', () => gap.replaceWith(...hidden.map(diffRow)));
        rows.push(gap);
        for (const o of run.slice(run.length - keepTail)) rows.push(diffRow(o));
      } else for (const o of run) rows.push(diffRow(o));
      k = end;
    } else {
      rows.push(diffRow(ops[k]));
      k++;
    }
  }
  box.append(...rows.slice(0, DIFF_ROWS));
  if (rows.length > DIFF_ROWS) {
    const rest = rows.slice(DIFF_ROWS);
    const more = h('button', { type: 'button', class: 'diff-gap btn-link' }, `Show ${plural(rest.length, 'more line')}`);
    more.addEventListener('click', () => more.replaceWith(...rest));
    box.append(more);
  }
}

const CHANGE_LABEL = { replace: '', write: 'written whole', sketch: 'as the agent sketched it for the editor to apply' };

// What an edit call changed, as line differences of each of its replacements.
function editBlock(edit) {
  const parts = [];
  let adds = 0;
  let dels = 0;
  if (edit.patch) {
    const ops = patchLines(edit.patch);
    parts.push({ ops, label: 'patch', aligned: true });
  } else {
    edit.changes.forEach((c, i) => {
      const { ops, aligned } = lineDiff(c.before, c.after);
      const label = [edit.changes.length > 1 ? `edit ${i + 1} of ${edit.changes.length}` : '', CHANGE_LABEL[c.kind] || ''].filter(Boolean).join(' · ');
      parts.push({ ops, label, aligned });
    });
  }
  let rows = 0;
  for (const p of parts) {
    for (const o of p.ops) {
      if (o.op === '+') adds++;
      else if (o.op === '-') dels++;
    }
    rows += p.ops.length;
  }
  const details = h(
    'details',
    { class: 'tool-diff' },
    h(
      'summary',
      null,
      h('span', null, 'Changes'),
      edit.path ? [' · ', pathText(edit.path, 'diff-path')] : null,
      ' ',
      h('span', { class: 'diff-count is-add', title: 'lines added' }, `+${adds}`),
      ' ',
      h('span', { class: 'diff-count is-del', title: 'lines removed' }, `−${dels}`),
    ),
  );
  const fill = () => {
    if (details.querySelector('.diff')) return;
    for (const p of parts) {
      const box = h('div', { class: 'diff', role: 'group', 'aria-label': p.label || 'line differences' });
      if (p.label) box.append(h('div', { class: 'diff-label' }, p.label));
      if (!p.aligned) box.append(h('div', { class: 'diff-label' }, 'too long to align line by line: the old text, then the new'));
      if (!p.ops.length) box.append(h('div', { class: 'diff-label' }, 'no text'));
      diffRows(p.ops, box);
      details.append(box);
    }
  };
  if (rows <= OPEN_ROWS) {
    details.open = true;
    fill();
  }
  details.addEventListener('toggle', () => {
    if (details.open) fill();
  });
  return details;
}

function outcomeChip(outcome) {
  if (outcome.error) return h('span', { class: 'chip chip-failed' }, outcome.status && outcome.status !== 'error' ? `failed · ${outcome.status}` : 'failed');
  if (outcome.status) return h('span', { class: 'chip chip-status' }, outcome.status);
  return null;
}

// A tool's output, folded until opened and only then put in the page.
function outputFold(text) {
  const details = h('details', { class: 'tool-output' }, h('summary', null, `Output · ${plural(text.length, 'character')}`));
  details.addEventListener('toggle', () => {
    if (details.open && !details.querySelector('pre')) details.append(h('pre', { class: 'output-text' }, text));
  });
  return details;
}

// The tool calls of a turn, each with its outcome when the two lists pair up by position.
function toolsBlock(turn, open, onToggle) {
  const tools = Array.isArray(turn.tools) ? turn.tools : [];
  const outcomes = Array.isArray(turn.outcomes) ? turn.outcomes : [];
  if (!tools.length && !outcomes.length) return null;
  const paired = tools.length === outcomes.length && tools.every((t, i) => !outcomes[i].name || !t.name || outcomes[i].name === t.name);
  const failed = Number.isInteger(turn.failed_tools) ? turn.failed_tools : outcomes.filter((o) => o.error).length;
  const summary = h(
    'summary',
    null,
    h('span', null, tools.length ? plural(tools.length, 'tool call') : plural(outcomes.length, 'tool result')),
    failed ? h('span', { class: 'chip chip-failed' }, `${failed} failed`) : null,
  );
  const details = h('details', { class: 'tools' }, summary);
  const fill = () => {
    if (details.querySelector('ol')) return;
    const list = h('ol', { class: 'tool-list' });
    if (paired) tools.forEach((t, i) => list.append(toolItem(t, outcomes[i])));
    else {
      tools.forEach((t) => list.append(toolItem(t, null)));
      outcomes.forEach((o) => list.append(toolItem({ name: o.name, target: '' }, o)));
    }
    details.append(list);
  };
  if (open ?? tools.length <= OPEN_TOOLS) {
    details.open = true;
    fill();
  }
  details.addEventListener('toggle', () => {
    if (details.open) fill();
    onToggle(details.open);
  });
  return details;
}

// Quotes to mark on one turn: those of what bound on it, and those of acts that proved a miss
// cited on another turn.
export function quotesFor(turn, actRefs) {
  const quotes = [];
  for (const f of turn.findings || []) quotes.push({ quote: f.quote, cls: 'q-miss', title: `bound miss: ${f.class || ''}` });
  for (const k of turn.kept || []) quotes.push({ quote: k.quote, cls: 'q-kept', title: `kept: ${k.class || ''}` });
  for (const t of turn.taught || []) quotes.push({ quote: t.quote, cls: 'q-taught', title: `lesson: ${t.lesson || ''}` });
  for (const ref of actRefs || []) quotes.push({ quote: ref.quote, cls: 'q-act', title: `proves the miss on turn ${ref.from}` });
  return quotes;
}

// Where the quotes stand in a text: [{start, end, cls, title, quote}] for those found.
function rangesIn(text, quotes) {
  const cache = {};
  const ranges = [];
  for (const q of quotes) {
    const at = findQuote(text, q.quote, cache);
    if (at) ranges.push({ ...q, start: at[0], end: at[1] });
  }
  return ranges;
}

// Overlapping ranges are merged into the first, as in the text as written.
function disjoint(ranges) {
  const sorted = ranges.filter(Boolean).sort((a, b) => a.start - b.start || b.end - a.end);
  const out = [];
  let at = 0;
  for (const r of sorted) {
    if (r.start < at) continue;
    out.push(r);
    at = r.end;
  }
  return out;
}

const MARKUP = /[`*_~]/;

// Where a quote written in markdown stands in the words the markdown shows: as findQuote, and
// failing that with the marks of emphasis and code left out of both.
function findShown(shown, quote, cache) {
  const at = findQuote(shown, quote, cache);
  if (at) return at;
  if (typeof quote !== 'string' || !MARKUP.test(quote)) return null;
  const ft = cache.loose || (cache.loose = folded(shown, MARKUP));
  const fq = folded(quote.trim(), MARKUP).out.trim();
  if (!fq) return null;
  const k = ft.out.indexOf(fq);
  return k < 0 ? null : [ft.map[k], ft.map[k + fq.length - 1] + 1];
}

// The formatted text with the quotes of `ranges` marked in it, or null when one of them cannot
// be found in the formatted words (then the text is shown as written, where it was found).
function formatted(text, ranges) {
  const el = h('div', { class: 'turn-text is-formatted' });
  el.append(renderMarkdown(text));
  if (!ranges.length) return el;
  const map = textMap(el);
  const cache = {};
  const found = [];
  for (const r of ranges) {
    const at = findShown(map.text, r.quote, cache);
    if (!at) return null;
    found.push({ start: at[0], end: at[1], cls: r.cls, title: r.title });
  }
  markRanges(map, disjoint(found));
  return el;
}

// Everything a session view keeps about how a person left a turn (open folds).
export class TurnState {
  constructor() {
    this.textOpen = new Set();
    this.thinkingOpen = new Set();
    this.toolsOpen = new Map();
    // Turns the person asked to see as written, and turns the person asked to see formatted
    // although their marks can only be placed in the text as written.
    this.raw = new Set();
    this.formatted = new Set();
  }
}

// The text of a turn, formatted or as written, folded when long and unpainted; `toggle` is the
// head's button that switches between the two.
function textPart(index, text, ranges, state, toggle, painted) {
  const slot = h('div', { class: 'turn-text-slot' });
  const fill = () => {
    const fold = !painted && !ranges.length && isLong(text) && !state.textOpen.has(index);
    const shown = fold ? preview(text) : text;
    let el = null;
    let fellBack = false;
    let unmarked = false;
    if (!state.raw.has(index)) {
      el = formatted(shown, ranges);
      if (!el && state.formatted.has(index)) {
        el = formatted(shown, []);
        unmarked = true;
      }
      fellBack = !el;
    }
    const raw = !el;
    if (raw) {
      el = h('div', { class: 'turn-text is-raw' });
      el.append(...markedText(shown, fold ? [] : ranges));
    }
    if (fold) el.append(h('span', { class: 'fade', 'aria-hidden': 'true' }, ' …'));
    const parts = [el];
    if (fellBack) {
      parts.push(h('p', { class: 'raw-note muted small' }, 'Shown as written, so that the quoted words can be marked: formatting changes them.'));
    } else if (unmarked) {
      parts.push(h('p', { class: 'raw-note muted small' }, 'The marks show only in the text as written.'));
    }
    if (fold) {
      const more = h(
        'button',
        { type: 'button', class: 'btn btn-small btn-quiet text-more', 'aria-label': `Show the whole text of turn ${index}` },
        `Show the whole text · ${plural(text.length, 'character')}`,
      );
      more.addEventListener('click', () => {
        state.textOpen.add(index);
        fill();
      });
      parts.push(more);
    }
    slot.replaceChildren(...parts);
    toggle.textContent = raw ? 'Formatted' : 'Raw';
    toggle.setAttribute('aria-label', raw ? `Show turn ${index} formatted` : `Show turn ${index} as written`);
    toggle.dataset.showing = raw ? 'raw' : 'formatted';
  };
  toggle.addEventListener('click', () => {
    const raw = toggle.dataset.showing === 'raw';
    if (raw) {
      state.raw.delete(index);
      state.formatted.add(index);
    } else {
      state.raw.add(index);
      state.formatted.delete(index);
    }
    fill();
  });
  fill();
  return slot;
}

// The element of one turn. `actRefs` lists acts on this turn that proved misses cited elsewhere:
// [{from, quote, cls}].
export function renderTurn(sessionId, turn, state, actRefs = []) {
  const index = turn.index;
  const text = typeof turn.text === 'string' ? turn.text : '';
  const thinking = typeof turn.thinking === 'string' ? turn.thinking : '';
  const findings = Array.isArray(turn.findings) ? turn.findings : [];
  const kept = Array.isArray(turn.kept) ? turn.kept : [];
  const taught = Array.isArray(turn.taught) ? turn.taught : [];
  const painted = findings.length + kept.length + taught.length > 0;
  const ranges = rangesIn(text, quotesFor(turn, actRefs));
  const rawToggle = text ? h('button', { type: 'button', class: 'btn-link turn-raw', title: 'Switch between the formatted text and the text as written' }) : null;

  const badges = [];
  if (findings.length) badges.push(h('span', { class: 'badge badge-miss' }, plural(findings.length, 'bound miss', 'bound misses')));
  if (kept.length) badges.push(h('span', { class: 'badge badge-kept' }, kept.length === 1 ? 'kept' : `${kept.length} kept`));
  if (taught.length) badges.push(h('span', { class: 'badge badge-taught' }, plural(taught.length, 'lesson')));
  if (actRefs.length) badges.push(h('span', { class: 'badge badge-act' }, 'holds a proving act'));

  const head = h(
    'header',
    { class: 'turn-head' },
    h('a', { class: 'turn-index', href: link.turn(sessionId, index), title: `Link to turn ${index}` }, sr('Turn '), String(index)),
    h('span', { class: 'turn-role' }, roleLabel(turn.role)),
    badges,
    rawToggle,
  );

  const body = h('div', { class: 'turn-body' });
  if (thinking) {
    const details = h('details', { class: 'thinking' }, h('summary', null, `Thinking · ${plural(thinking.length, 'character')}`));
    const fill = () => {
      if (!details.querySelector('.thinking-text')) details.append(h('div', { class: 'thinking-text' }, thinking));
    };
    if (state.thinkingOpen.has(index)) {
      details.open = true;
      fill();
    }
    details.addEventListener('toggle', () => {
      if (details.open) {
        state.thinkingOpen.add(index);
        fill();
      } else state.thinkingOpen.delete(index);
    });
    body.append(details);
  }

  if (text) {
    body.append(textPart(index, text, ranges, state, rawToggle, painted));
  } else if (!thinking && !(turn.tools || []).length) {
    body.append(h('p', { class: 'turn-empty' }, 'No visible text.'));
  }

  const tools = toolsBlock(turn, state.toolsOpen.get(index), (open) => state.toolsOpen.set(index, open));
  if (tools) body.append(tools);

  const paths = Array.isArray(turn.paths) ? turn.paths.filter((p) => typeof p === 'string' && p) : [];
  if (paths.length) {
    body.append(
      h(
        'p',
        { class: 'turn-paths' },
        h('span', { class: 'label' }, paths.length === 1 ? 'File' : 'Files'),
        paths.slice(0, 12).map((p) => pathText(p)),
        paths.length > 12 ? h('span', { class: 'muted' }, ` and ${paths.length - 12} more`) : null,
      ),
    );
  }

  if (actRefs.length) {
    body.append(
      h(
        'p',
        { class: 'act-note' },
        'The marked words prove ',
        actRefs.map((ref, i) => [i ? ', ' : '', 'the miss on ', turnRef(sessionId, ref.from)]),
        '.',
      ),
    );
  }

  if (painted) {
    body.append(
      h(
        'div',
        { class: 'painted-list' },
        findings.map((f) => findingCard(sessionId, turn, f)),
        kept.map((k) => keptCard(sessionId, k)),
        taught.map((t) => taughtCard(sessionId, t)),
      ),
    );
  }

  return h(
    'li',
    {
      class: ['turn', `role-${turn.role === 'user' || turn.role === 'assistant' ? turn.role : 'other'}`, findings.length ? 'has-miss' : '', kept.length ? 'has-kept' : '', taught.length ? 'has-taught' : ''],
      id: `turn-${index}`,
      dataset: { turn: index },
      tabindex: '-1',
      'aria-label': `Turn ${index}, ${roleLabel(turn.role)}${painted ? `, ${[findings.length && plural(findings.length, 'bound miss', 'bound misses'), kept.length && `${kept.length} kept`, taught.length && plural(taught.length, 'lesson')].filter(Boolean).join(', ')}` : ''}`,
    },
    head,
    body,
  );
}
