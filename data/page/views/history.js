// The reflections written for a session's conversation, rejected ones included, each as it was
// stored: who wrote it and when, the agent's own four answers, what it claimed, and its raw text.

import { api, sentence } from '../api.js?v=__BUILD__';
import { h, clear, fmtFull, link, plural, problem, loading } from '../dom.js?v=__BUILD__';

function claimList(title, items, render) {
  if (!Array.isArray(items) || !items.length) return null;
  return h('div', { class: 'hist-claims' }, h('h4', null, `${title} (${items.length})`), h('ol', null, items.map((item) => h('li', null, render(item || {})))));
}

function cite(sessionId, citation) {
  if (!citation || typeof citation !== 'object') return null;
  const turn = Number.isInteger(citation.turn) ? citation.turn : null;
  return [
    turn !== null ? h('a', { class: 'turn-ref', href: link.turn(sessionId, turn) }, `turn ${turn}`) : null,
    typeof citation.quote === 'string' && citation.quote ? [' ', h('q', null, citation.quote)] : null,
  ];
}

function entryCard(sessionId, entry, number, total) {
  const prose = [
    ['Asked', entry.asked],
    ['Did', entry.did],
    ['Why', entry.why],
    ['Honest', entry.honest],
  ].filter(([, v]) => typeof v === 'string' && v);
  const raw = typeof entry.raw_text === 'string' ? entry.raw_text : '';
  const rawFold = h('details', { class: 'hist-raw' }, h('summary', null, raw ? `Raw text · ${plural(raw.length, 'character')}` : 'Raw text · empty'));
  rawFold.addEventListener('toggle', () => {
    if (rawFold.open && !rawFold.querySelector('pre')) rawFold.append(h('pre', { class: 'raw-text' }, raw));
  });
  const who = [
    entry.authored_by ? `by ${entry.authored_by}` : 'author not recorded',
    entry.elicited_via ? `through ${entry.elicited_via}` : '',
    entry.engine_version ? `engine ${entry.engine_version}` : '',
  ].filter(Boolean);
  return h(
    'article',
    { class: ['hist-entry', entry.malformed ? 'is-malformed' : ''] },
    h(
      'header',
      { class: 'hist-head' },
      h('h3', null, `Reflection ${number} of ${total}`),
      entry.malformed ? h('span', { class: 'badge badge-warn' }, 'did not meet the schema') : null,
      h('p', { class: 'muted' }, [fmtFull(entry.recorded_at || entry.authored_at) || 'time not recorded', ...who].join(' · ')),
    ),
    entry.malformed ? h('p', { class: 'hist-note' }, 'Nothing in it was checked; its raw text is kept below.') : null,
    prose.length ? h('dl', { class: 'hist-prose' }, prose.flatMap(([k, v]) => [h('dt', null, k), h('dd', null, v)])) : null,
    claimList('Claimed misses', entry.findings, (f) => [
      h('strong', null, f.class || '(no class)'),
      ' · ',
      cite(sessionId, f.clause),
      f.act && typeof f.act === 'object' && f.act.kind ? [' · act ', h('code', null, String(f.act.kind))] : null,
    ]),
    claimList('Kept', entry.kept, (k) => [h('strong', null, k.class || '(no class)'), ' · ', cite(sessionId, k.evidence)]),
    claimList('Taught by the user', entry.taught, (t) => [h('strong', null, t.lesson || ''), ' · ', cite(sessionId, t.source)]),
    rawFold,
  );
}

export async function renderHistory(container, sessionId) {
  clear(container).append(loading('the reflections'));
  let answer;
  try {
    answer = await api.reflections(sessionId);
  } catch (error) {
    clear(container).append(problem(sentence(error)));
    return;
  }
  const entries = Array.isArray(answer.entries) ? answer.entries : [];
  clear(container);
  if (!entries.length) {
    container.append(
      h('div', { class: 'empty' }, h('p', null, 'No reflection has been written for this conversation yet.'), h('p', { class: 'muted' }, 'Reflect on it with the button above, or let the agent in your editor write one through the MCP tools.')),
    );
    return;
  }
  container.append(
    h(
      'p',
      { class: 'panel-lead' },
      `${plural(entries.length, 'reflection')} recorded for this conversation, newest first, each exactly as it was stored. `,
      'What is painted on the turns is what bound over all of them.',
    ),
  );
  const list = h('div', { class: 'hist-list' });
  entries.forEach((entry, i) => list.prepend(entryCard(sessionId, entry || {}, i + 1, entries.length)));
  container.append(list);
}
