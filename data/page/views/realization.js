// The realization view: what this person's own sessions have taught the catalogue. Misses to
// stop and behaviours to keep, each with the evidence behind it (sessions, occurrences, its
// standing), the lessons the user taught in their own words, the candidates waiting for a
// second session, the rule taxonomy with the keeps and misses filed under each rule, and the
// block that is compiled from it all.

import { api, sentence } from '../api.js?v=__BUILD__';
import { h, replaceChildren, link, plural, problem, loading, section, copyButton } from '../dom.js?v=__BUILD__';
import { segmentBar, legend } from '../charts.js?v=__BUILD__';

const num = (v) => Number(v) || 0;

function standingChip(standing) {
  const text = String(standing || '');
  const key = text.split(' ·')[0];
  const cls = key === 'standing' ? 'chip-standing' : key === 'repeated within one conversation' || /^recurred in/.test(key) ? 'chip-repeat' : 'chip-muted';
  return h('span', { class: `chip ${cls}` }, text || 'observed once');
}

function sessionLinks(ids) {
  if (!Array.isArray(ids) || !ids.length) return null;
  return ids.map((id, i) => [i ? ', ' : '', h('a', { class: 'code-link', href: link.session(id) }, String(id).slice(0, 8))]);
}

function filedAs(entry) {
  if (!entry.rule) return null;
  return h('span', { class: 'filed' }, 'filed under ', h('strong', null, entry.rule_name || entry.rule), entry.family_name ? ` · ${entry.family_name}` : '');
}

function entryItem(entry, sign) {
  const named = entry.id !== null && entry.id !== undefined && entry.id !== '';
  const title = sign === 'positive' ? entry.text || entry.name : entry.name || entry.text;
  const classes = Array.isArray(entry.classes) ? entry.classes : [];
  const applied = num(entry.applied);
  const meta = [
    plural(num(entry.n_sessions), 'session'),
    plural(num(entry.n_occurrences), 'occurrence'),
    entry.repeats_within_a_session ? 'repeats within a session' : '',
    applied ? `named on ${plural(applied, 'marker line')} (the agent's own claim)` : '',
  ].filter(Boolean);
  return h(
    'li',
    { class: ['entry', `sign-${sign}`, entry.candidate ? 'is-candidate' : ''] },
    h(
      'div',
      { class: 'entry-head' },
      named ? h('span', { class: 'pattern-id' }, String(entry.id)) : h('span', { class: 'chip chip-muted' }, 'no catalogue name yet'),
      h('span', { class: 'entry-title' }, title || ''),
      standingChip(entry.standing),
      entry.compiled ? h('span', { class: 'chip chip-compiled', title: 'This trait is in the compiled rules block' }, 'in the block') : null,
    ),
    sign === 'negative' && (entry.trigger || entry.axiom)
      ? h(
          'p',
          { class: 'entry-rule' },
          entry.trigger ? [h('span', { class: 'label' }, 'When'), ' ', entry.trigger, ' '] : null,
          entry.axiom ? [h('span', { class: 'label' }, 'Then'), ' ', entry.axiom] : null,
        )
      : null,
    sign === 'positive' && entry.axiom ? h('p', { class: 'entry-rule' }, h('span', { class: 'label' }, 'Why'), ' ', entry.axiom) : null,
    entry.conflict ? h('p', { class: 'entry-rule muted' }, h('span', { class: 'label' }, 'Not forbidden'), ' ', entry.conflict) : null,
    h('p', { class: 'entry-meta' }, meta.join(' · '), filedAs(entry) ? [' · ', filedAs(entry)] : null),
    classes.length || (entry.seen_in || []).length
      ? h(
          'details',
          { class: 'entry-more' },
          h('summary', null, classes.length ? `${plural(classes.length, 'wording')} from the agent` : 'Where it was seen'),
          classes.length ? h('ul', { class: 'wordings' }, classes.map((c) => h('li', null, c))) : null,
          (entry.seen_in || []).length ? h('p', { class: 'muted small' }, 'Seen in ', sessionLinks(entry.seen_in)) : null,
        )
      : null,
  );
}

function entriesSection(title, lead, entries, sign, emptyText) {
  const list = Array.isArray(entries) ? entries : [];
  return section(
    `${title} · ${list.length}`,
    lead,
    list.length ? h('ol', { class: 'entry-list' }, list.map((e) => entryItem(e || {}, sign))) : h('p', { class: 'empty' }, emptyText),
  );
}

function lessonItem(lesson) {
  const honoured = Array.isArray(lesson.honoured) ? lesson.honoured.length : 0;
  const broken = Array.isArray(lesson.broken) ? lesson.broken.length : 0;
  const occasioned = Array.isArray(lesson.occasioned) ? lesson.occasioned.length : 0;
  return h(
    'li',
    { class: 'entry sign-lesson' },
    h(
      'div',
      { class: 'entry-head' },
      h('span', { class: 'pattern-id' }, String(lesson.id || '')),
      h('span', { class: 'entry-title' }, lesson.text || ''),
      standingChip(lesson.standing),
      lesson.compiled ? h('span', { class: 'chip chip-compiled' }, 'in the block') : null,
    ),
    h('blockquote', { class: 'said' }, h('p', null, lesson.said || ''), h('footer', { class: 'muted small' }, 'the user, verbatim')),
    lesson.when ? h('p', { class: 'entry-rule' }, h('span', { class: 'label' }, 'When'), ' ', lesson.when) : null,
    honoured + broken
      ? h(
          'div',
          { class: 'lesson-chart' },
          segmentBar(
            [
              { value: honoured, cls: 'seg-kept', label: 'honoured' },
              { value: broken, cls: 'seg-miss', label: 'broken' },
            ],
            { label: `honoured ${honoured} times, broken ${broken} times` },
          ),
          h('span', { class: 'small' }, `honoured ${honoured}× · broken ${broken}×`),
        )
      : null,
    h('p', { class: 'entry-meta' }, [plural(num(lesson.n_sessions), 'session'), occasioned ? `after ${plural(occasioned, 'miss', 'misses')}` : ''].filter(Boolean).join(' · '), (lesson.seen_in || []).length ? [' · taught in ', sessionLinks(lesson.seen_in)] : null),
  );
}

function familyBlock(family, maxRule) {
  const rules = Array.isArray(family.rules) ? family.rules : [];
  const seen = rules.filter((r) => num(r.n) > 0);
  const unseen = rules.filter((r) => !num(r.n));
  return h(
    'div',
    { class: 'family' },
    h(
      'div',
      { class: 'family-head' },
      h('h3', null, family.name || family.id, h('span', { class: 'muted family-id' }, ` ${family.id || ''}`)),
      h('p', { class: 'family-question muted' }, family.question || ''),
      h('p', { class: 'family-sums' }, `${num(family.keep)} keep · ${num(family.miss)} miss · ${plural(num(family.standing_rules), 'standing rule')}`),
    ),
    seen.length
      ? h(
          'ul',
          { class: 'rule-rows' },
          seen.map((r) =>
            h(
              'li',
              { class: 'rule-row' },
              h('span', { class: 'rule-name' }, r.name || r.id, ' ', h('span', { class: 'muted small nowrap' }, r.id || '')),
              segmentBar(
                [
                  { value: num(r.keep), cls: 'seg-kept', label: 'keep' },
                  { value: num(r.miss), cls: 'seg-miss', label: 'miss' },
                ],
                { max: maxRule, label: `${r.name}: ${num(r.keep)} keep, ${num(r.miss)} miss` },
              ),
              h('span', { class: 'rule-nums' }, `${num(r.keep)} keep · ${num(r.miss)} miss`),
              h('span', { class: 'rule-standing muted small' }, `${plural(num(r.n_sessions), 'session')} · ${r.standing || ''}`),
            ),
          ),
        )
      : h('p', { class: 'muted small' }, 'Nothing filed under this family yet.'),
    unseen.length
      ? h(
          'details',
          { class: 'unseen-rules' },
          h('summary', null, `${plural(unseen.length, 'rule')} not seen yet`),
          h('ul', null, unseen.map((r) => h('li', null, h('strong', null, r.name || r.id), r.about ? h('span', { class: 'muted' }, ` — ${r.about}`) : null))),
        )
      : null,
  );
}

export class RealizationView {
  constructor(ctx) {
    this.ctx = ctx;
    this.pollSession = '';
    this.el = h('section', { class: 'view view-pad view-realization', 'aria-labelledby': 'view-title' });
  }

  destroy() {}

  async load() {
    replaceChildren(this.el, h('h1', { id: 'view-title', class: 'view-title' }, 'Realization'), loading('the realization'));
    await this.refresh();
  }

  async refresh() {
    let v;
    try {
      v = await api.realization();
    } catch (error) {
      replaceChildren(this.el, h('h1', { id: 'view-title', class: 'view-title' }, 'Realization'), problem(sentence(error)));
      return;
    }
    this.render(v);
  }

  render(v) {
    const families = Array.isArray(v.families) ? v.families : [];
    const negative = Array.isArray(v.negative) ? v.negative : [];
    const positive = Array.isArray(v.positive) ? v.positive : [];
    const candidates = Array.isArray(v.candidates) ? v.candidates : [];
    const lessons = Array.isArray(v.lessons) ? v.lessons : [];
    const compiled = Array.isArray(v.compiled_ids) ? v.compiled_ids : [];
    const maxRule = Math.max(1, ...families.flatMap((f) => (f.rules || []).map((r) => num(r.n))));
    const keepTotal = families.reduce((s, f) => s + num(f.keep), 0);
    const missTotal = families.reduce((s, f) => s + num(f.miss), 0);
    const nothing = !negative.length && !positive.length && !lessons.length && !candidates.length;
    const scroll = this.ctx.scroller.scrollTop;

    replaceChildren(
      this.el,
      h('h1', { id: 'view-title', class: 'view-title' }, 'Realization'),
      h(
        'p',
        { class: 'view-lead' },
        "What your own sessions have taught: misses to stop and behaviours to keep, each with the evidence behind it. Only what bound against a transcript gets here; a trait stands once it was seen in two conversations.",
      ),
      h(
        'div',
        { class: 'tiles' },
        tile(negative.length, 'misses to stop'),
        tile(positive.length, 'behaviours to keep'),
        tile(lessons.length, 'lessons taught'),
        tile(candidates.length, 'candidates'),
        tile(num(v.conversations), 'conversations'),
        tile(compiled.length, 'traits in the block'),
      ),
      h('p', { class: 'muted small' }, `Catalogue ${v.catalog_version || ''}`, num(v.unfiled) ? ` · ${plural(num(v.unfiled), 'candidate')} not filed under a rule` : ''),
      nothing
        ? h('div', { class: 'empty' }, h('p', null, 'Nothing has been realized yet.'), h('p', { class: 'muted' }, 'Open a session and reflect on it; what binds against the transcript shows up here.'))
        : null,
      section(
        'Keeps and misses by rule',
        'Every realized wording filed under the fixed rule taxonomy: four questions a turn can fail, and the rules under each. Both signs of a rule are two sides of one behaviour.',
        h(
          'div',
          { class: 'tax-summary' },
          segmentBar(
            [
              { value: keepTotal, cls: 'seg-kept', label: 'keep' },
              { value: missTotal, cls: 'seg-miss', label: 'miss' },
            ],
            { label: `${keepTotal} keep, ${missTotal} miss in all`, height: 14 },
          ),
          legend([
            { cls: 'seg-kept', label: 'keep', value: keepTotal },
            { cls: 'seg-miss', label: 'miss', value: missTotal },
          ]),
        ),
        h('div', { class: 'families' }, families.map((f) => familyBlock(f || {}, maxRule))),
      ),
      entriesSection('Misses to stop', 'Patterns the agent fell into, with the axiom that would have stopped each. Entries without a catalogue name are candidates, listed so that a first session’s misses show at once.', negative, 'negative', 'No miss has bound yet.'),
      entriesSection('Behaviours to keep', 'What the agent got right and must keep; the conflict check protects these.', positive, 'positive', 'No kept behaviour has bound yet.'),
      section(
        `Taught by the user · ${lessons.length}`,
        'Lessons in the user’s own words, verbatim from the turn they said it, with how often the agent honoured or broke each.',
        lessons.length ? h('ol', { class: 'entry-list' }, lessons.map((l) => lessonItem(l || {}))) : h('p', { class: 'empty' }, 'No lesson yet.'),
      ),
      section(
        `Candidates · ${candidates.length}`,
        'Wordings that matched no catalogue entry yet. One becomes promotable once it was seen in two distinct sessions.',
        candidates.length ? candidateTable(candidates) : h('p', { class: 'empty' }, 'The queue is empty.'),
      ),
      section(
        'The compiled block',
        'What the agent reads at the start of its next run, in Claude Code’s form. The constraint view shows where it is written.',
        h('div', { class: 'block-tools' }, copyButton(() => v.constraint || '', 'Copy the block'), h('a', { href: link.constraint(this.ctx.lastSessionId) }, 'Rules files and their state')),
        h('pre', { class: 'block' }, v.constraint || ''),
      ),
    );
    this.ctx.scroller.scrollTop = scroll;
  }
}

function tile(value, label) {
  return h('div', { class: 'tile' }, h('span', { class: 'tile-num' }, String(value)), h('span', { class: 'tile-label' }, label));
}

function candidateTable(candidates) {
  const max = Math.max(1, ...candidates.map((c) => num(c.n_occurrences)));
  return h(
    'div',
    { class: 'table-wrap' },
    h(
      'table',
      { class: 'data' },
      h(
        'thead',
        null,
        h('tr', null, h('th', { scope: 'col' }, 'Wording'), h('th', { scope: 'col' }, 'Sign'), h('th', { scope: 'col', class: 'num' }, 'Sessions'), h('th', { scope: 'col', class: 'num' }, 'Occurrences'), h('th', { scope: 'col' }, 'Standing')),
      ),
      h(
        'tbody',
        null,
        candidates.map((c) => {
          const classes = Array.isArray(c.classes) ? c.classes : [];
          return h(
            'tr',
            null,
            h('td', null, h('span', null, classes[0] || c.key || ''), classes.length > 1 ? h('span', { class: 'muted small' }, ` and ${plural(classes.length - 1, 'other wording')}`) : null, c.promotable ? h('span', { class: 'chip chip-standing' }, 'promotable') : null),
            h('td', null, c.sign === 'positive' ? 'keep' : 'miss'),
            h('td', { class: 'num' }, String(num(c.n_sessions))),
            h('td', { class: 'num' }, h('span', { class: 'inline-bar' }, segmentBar([{ value: num(c.n_occurrences), cls: c.sign === 'positive' ? 'seg-kept' : 'seg-miss', label: 'occurrences' }], { max, height: 8 })), ` ${num(c.n_occurrences)}`),
            h('td', { class: 'muted' }, c.standing || ''),
          );
        }),
      ),
    ),
  );
}
