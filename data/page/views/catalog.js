// The catalogue view: every pattern of the catalogue, seeded ones included, and every
// candidate, as the catalogue holds them.

import { api, sentence } from '../api.js?v=__BUILD__';
import { h, replaceChildren, link, plural, problem, loading, section } from '../dom.js?v=__BUILD__';
import { segmentBar } from '../charts.js?v=__BUILD__';

const num = (v) => Number(v) || 0;

export class CatalogView {
  constructor(ctx) {
    this.ctx = ctx;
    this.pollSession = '';
    this.el = h('section', { class: 'view view-pad view-catalog', 'aria-labelledby': 'view-title' });
  }

  destroy() {}

  async load() {
    replaceChildren(this.el, h('h1', { id: 'view-title', class: 'view-title' }, 'Catalogue'), loading('the catalogue'));
    await this.refresh();
  }

  async refresh() {
    let v;
    try {
      v = await api.catalog();
    } catch (error) {
      replaceChildren(this.el, h('h1', { id: 'view-title', class: 'view-title' }, 'Catalogue'), problem(sentence(error)));
      return;
    }
    const patterns = Array.isArray(v.patterns) ? v.patterns : [];
    const candidates = Array.isArray(v.candidates) ? v.candidates : [];
    const max = Math.max(1, ...patterns.map((p) => num(p.n_sessions)), ...candidates.map((c) => num(c.n_sessions)));
    const scroll = this.ctx.scroller.scrollTop;
    replaceChildren(
      this.el,
      h('h1', { id: 'view-title', class: 'view-title' }, 'Catalogue'),
      h(
        'p',
        { class: 'view-lead' },
        `The catalogue as it is stored (${v.catalog_version || 'no version'}): the seeded patterns it started from, the ones your sessions added, and the candidates waiting for a second session. The realization view shows the same with its evidence.`,
      ),
      section(
        `Patterns · ${patterns.length}`,
        null,
        h(
          'div',
          { class: 'table-wrap' },
          h(
            'table',
            { class: 'data catalog-table' },
            h(
              'thead',
              null,
              h('tr', null, h('th', { scope: 'col' }, 'Id'), h('th', { scope: 'col' }, 'Pattern'), h('th', { scope: 'col' }, 'Origin'), h('th', { scope: 'col', class: 'num' }, 'Sessions')),
            ),
            h(
              'tbody',
              null,
              patterns.map((p) =>
                h(
                  'tr',
                  null,
                  h('td', null, h('span', { class: 'pattern-id' }, p.id || '')),
                  h(
                    'td',
                    null,
                    h('p', { class: 'cat-name' }, p.name || ''),
                    p.trigger ? h('p', { class: 'small' }, h('span', { class: 'label' }, 'When'), ' ', p.trigger) : null,
                    p.axiom ? h('p', { class: 'small' }, h('span', { class: 'label' }, 'Then'), ' ', p.axiom) : null,
                    p.conflict ? h('p', { class: 'small muted' }, h('span', { class: 'label' }, 'Not forbidden'), ' ', p.conflict) : null,
                    Array.isArray(p.seen_in) && p.seen_in.length
                      ? h('p', { class: 'small muted' }, 'Seen in ', p.seen_in.map((id, i) => [i ? ', ' : '', h('a', { class: 'code-link', href: link.session(id) }, String(id).slice(0, 8))]))
                      : null,
                  ),
                  h('td', null, p.origin || ''),
                  h(
                    'td',
                    { class: 'num' },
                    h('span', { class: 'inline-bar' }, segmentBar([{ value: num(p.n_sessions), cls: 'seg-miss', label: 'sessions' }], { max, height: 8 })),
                    ` ${num(p.n_sessions)}`,
                  ),
                ),
              ),
            ),
          ),
        ),
      ),
      section(
        `Candidates · ${candidates.length}`,
        'A candidate is promotable once it was seen in two distinct sessions.',
        candidates.length
          ? h(
              'ul',
              { class: 'cand-list' },
              candidates.map((c) => {
                const classes = Array.isArray(c.classes) ? c.classes : [];
                return h(
                  'li',
                  null,
                  h('span', { class: 'cand-wording' }, classes[0] || c.key || ''),
                  h('span', { class: 'muted small' }, ` · ${plural(num(c.n_sessions), 'session')}`),
                  c.promotable ? h('span', { class: 'chip chip-standing' }, 'promotable') : null,
                  classes.length > 1 ? h('span', { class: 'muted small' }, ` · also worded: ${classes.slice(1).join('; ')}`) : null,
                );
              }),
            )
          : h('p', { class: 'empty' }, 'The queue is empty.'),
      ),
    );
    this.ctx.scroller.scrollTop = scroll;
  }
}
