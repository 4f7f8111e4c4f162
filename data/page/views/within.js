// Whether what a session realized held for the rest of that same session: each miss that bound
// in a reflection window, or lesson the user taught, drawn on the session's turns with the turns
// it happened on before and after. Counts only; never a score.

import { api, sentence } from '../api.js?v=__BUILD__';
import { h, clear, link, plural, problem, loading } from '../dom.js?v=__BUILD__';
import { turnTimeline, segmentBar, legend } from '../charts.js?v=__BUILD__';

function turnLinks(sessionId, turns) {
  if (!Array.isArray(turns) || !turns.length) return h('span', { class: 'muted' }, 'none');
  return turns.map((t, i) => [i ? ', ' : '', h('a', { class: 'turn-ref', href: link.turn(sessionId, t) }, String(t))]);
}

function traitCard(sessionId, total, trait) {
  const lesson = trait.kind === 'lesson';
  const before = Array.isArray(trait.before) ? trait.before : [];
  const after = Array.isArray(trait.after) ? trait.after : [];
  const boundary = Number.isInteger(trait.realized_after_turn) ? trait.realized_after_turn : 0;
  return h(
    'li',
    { class: ['trait', trait.recurred ? 'is-recurred' : 'is-held'] },
    h(
      'div',
      { class: 'trait-head' },
      h('span', { class: `badge ${lesson ? 'badge-taught' : 'badge-miss'}` }, lesson ? 'Lesson' : 'Miss'),
      h('span', { class: 'trait-key' }, trait.key || ''),
      h('span', { class: `chip ${trait.recurred ? 'chip-failed' : 'chip-ok'}` }, trait.recurred ? (lesson ? 'broken' : 'recurred') : lesson ? 'not broken' : 'held'),
    ),
    h('p', { class: 'trait-verdict' }, trait.verdict || ''),
    turnTimeline({ total, boundary, before, after, kind: trait.kind }),
    h(
      'div',
      { class: 'tl-scale', 'aria-hidden': 'true' },
      h('span', null, 'turn 0'),
      h('span', null, `${lesson ? 'taught at' : 'realized after'} turn ${boundary}`),
      h('span', null, `turn ${Math.max(0, total - 1)}`),
    ),
    h(
      'dl',
      { class: 'trait-turns' },
      lesson ? null : [h('dt', null, 'Before'), h('dd', null, turnLinks(sessionId, before))],
      h('dt', null, lesson ? 'Broken at' : 'Again at'),
      h('dd', null, turnLinks(sessionId, after)),
      h('dt', null, 'Turns since'),
      h('dd', null, String(trait.turns_since ?? 0)),
    ),
  );
}

export async function renderWithin(container, sessionId) {
  clear(container).append(loading('the within-session measure'));
  let view;
  try {
    view = await api.within(sessionId);
  } catch (error) {
    clear(container).append(problem(sentence(error)));
    return;
  }
  const traits = Array.isArray(view.traits) ? view.traits : [];
  const total = Number(view.turns) || 0;
  const held = Number(view.held) || 0;
  const recurred = Number(view.recurred) || 0;
  clear(container).append(
    h(
      'p',
      { class: 'panel-lead' },
      'For each miss that bound in a reflection window, and each lesson the user taught: did it come back later in this same session? ',
      `The session has ${plural(total, 'turn')}.`,
    ),
    h('p', { class: 'caveat', role: 'note' }, view.caveat || ''),
  );
  if (!traits.length) {
    container.append(
      h(
        'div',
        { class: 'empty' },
        h('p', null, 'Nothing to measure in this session yet.'),
        h('p', { class: 'muted' }, 'Only misses that bound in a reflection window, and lessons, are measured within a session.'),
      ),
    );
    return;
  }
  container.append(
    h(
      'div',
      { class: 'within-summary' },
      h('p', { class: 'big-numbers' }, h('span', { class: 'num num-ok' }, String(held)), ' did not recur', h('span', { class: 'sep' }, '·'), h('span', { class: 'num num-miss' }, String(recurred)), ' recurred'),
      segmentBar(
        [
          { value: held, cls: 'seg-kept', label: 'did not recur' },
          { value: recurred, cls: 'seg-miss', label: 'recurred' },
        ],
        { label: `${held} did not recur, ${recurred} recurred` },
      ),
      legend([
        { cls: 'seg-kept', label: 'did not recur', value: held },
        { cls: 'seg-miss', label: 'recurred', value: recurred },
      ]),
    ),
    h(
      'div',
      { class: 'tl-key' },
      h('span', { class: 'muted small' }, 'On each line, the turns of the session from left to right:'),
      legend([
        { cls: 'seg-before', label: 'where it happened before' },
        { cls: 'seg-boundary', label: 'where it was realized (or taught)' },
        { cls: 'seg-miss', label: 'where it happened again' },
      ]),
    ),
    h('ol', { class: 'trait-list' }, traits.map((t) => traitCard(sessionId, total, t || {}))),
  );
}
