// The constraint view: the exact block compiled from the catalogue, every rules file of the
// session's project it belongs in and whether each holds it as it stands now, when and why the
// block was last written, and whether another engine build wrote to the store last. The
// manual compile writes the block into a chosen project now.

import { api, sentence } from '../api.js?v=__BUILD__';
import { h, clear, replaceChildren, link, plural, problem, loading, section, copyButton, fmtBytes, fmtFull, toDate, pathText } from '../dom.js?v=__BUILD__';

// The words shown for the cause of the last write.
const CAUSE_NOTE = {
  reflection: 'from a reflection',
  purge: 'after a store purge, no new reflection',
  rebuild: 'after a catalogue rebuild, no new reflection',
  manual: 'written by hand, no new reflection',
};

const HOSTS = [
  ['claude_code', 'Claude Code · CLAUDE.md'],
  ['cursor', 'Cursor · .cursor/rules/quarn.mdc'],
  ['copilot', 'Copilot · .github/copilot-instructions.md'],
  ['agents', 'Other agents · AGENTS.md'],
];

// What an engine build token stands for: "frozen-<version>-<YYYYMMDDHHMMSS>" is an installed
// engine built at that UTC time; a bare number is a development build, named by the time its
// executable was made (seconds since the epoch). -> [words, Date or null]
export function describeBuild(build) {
  const b = typeof build === 'string' ? build.trim() : typeof build === 'number' ? String(build) : '';
  let m = /^frozen-(.+?)-(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(b);
  if (m) {
    const d = new Date(Date.UTC(+m[2], +m[3] - 1, +m[4], +m[5], +m[6], +m[7]));
    if (!Number.isNaN(d.getTime())) return [`the installed engine ${m[1]}, built`, d];
  }
  if ((m = /^frozen-(.+)$/.exec(b))) return [`the installed engine ${m[1]}`, null];
  if (/^\d{9,11}$/.test(b)) {
    const d = toDate(Number(b));
    if (d) return ['a development build of the engine, made', d];
  }
  if (!b) return ['an engine that did not name its build', null];
  return [`the engine build ${b}`, null];
}

function buildWords(build) {
  const [words, date] = describeBuild(build);
  return date ? [words, ' ', h('time', { class: 'build-time', datetime: date.toISOString(), title: `build ${build}` }, fmtFull(date))] : [words];
}

// What each kind of event in the store's log is, as words for "what wrote last".
const EVENT_WORDS = {
  captured: 'a capture of a session',
  elicited: 'a reflection being written',
  elicit_failed: 'a reflection that failed',
  disposed: 'a reflection being checked against its transcript',
  realized: 'the catalogue taking in what bound',
  promoted: 'a pattern promoted in the catalogue',
  compiled: 'the constraint being written into a rules file',
  applied: 'an agent reply naming a trait',
  catalog_seeded: 'a rebuild of the catalogue',
  merged: 'a merge of another store',
  purged: 'a purge of the store',
};

function driftBox(drift) {
  const event = typeof drift.last_write_event === 'string' && drift.last_write_event ? drift.last_write_event : '';
  const what = event ? EVENT_WORDS[event] || `a ${event.replace(/_/g, ' ')} event` : '';
  const at = toDate(drift.at);
  const last = describeBuild(drift.last_write_build)[1];
  const current = describeBuild(drift.current)[1];
  // The engine's note is written for an older build writing last (a long-running MCP server);
  // when it is this server that is the older one, that is what the person needs to hear.
  const note =
    last && current && last.getTime() > current.getTime()
      ? 'The last write to this store came from a newer engine than this server. Restart quarn serve so that the page reads the store as that engine writes it.'
      : drift.note || 'The last write to this store came from another engine build.';
  return h(
    'div',
    { class: 'warn-box drift', role: 'note' },
    h('p', { class: 'drift-note' }, note),
    h(
      'p',
      { class: 'muted small drift-detail' },
      'The last write',
      what ? [' (', h('span', { class: 'drift-event' }, what), ')'] : '',
      at ? [' on ', h('time', { datetime: at.toISOString() }, fmtFull(at))] : '',
      ' came from ',
      h('span', { class: 'drift-last' }, buildWords(drift.last_write_build)),
      '; this server is ',
      h('span', { class: 'drift-current' }, buildWords(drift.current)),
      '.',
    ),
  );
}

function fileState(f) {
  if (!f.exists) return ['Missing', 'chip-muted', 'The file does not exist yet; the next compile for this project creates it.'];
  if (!f.has_block) return ['No block', 'chip-warn', 'The file exists but holds no QUARN block.'];
  if (f.in_sync) return ['In sync', 'chip-ok', 'The file holds the block exactly as it compiles now.'];
  return ['Out of date', 'chip-failed', 'The file holds an older block; the catalogue has changed since it was written.'];
}

export class ConstraintView {
  constructor(ctx, route) {
    this.ctx = ctx;
    this.pollSession = route.id || '';
    this.sessionId = route.id || '';
    this.lastCompile = null;
    this.el = h('section', { class: 'view view-pad view-constraint', 'aria-labelledby': 'view-title' });
    this.formValues = null;
  }

  destroy() {}

  async load() {
    replaceChildren(this.el, h('h1', { id: 'view-title', class: 'view-title' }, 'Constraint'), loading('the constraint'));
    await this.refresh();
  }

  async refresh() {
    let v;
    try {
      v = await api.constraint(this.sessionId);
    } catch (error) {
      replaceChildren(this.el, h('h1', { id: 'view-title', class: 'view-title' }, 'Constraint'), problem(sentence(error)));
      return;
    }
    this.render(v);
  }

  render(v) {
    const files = Array.isArray(v.files) ? v.files : [];
    const traits = Array.isArray(v.traits) ? v.traits : [];
    const drift = v.build && typeof v.build === 'object' ? v.build : {};
    const row = this.sessionId ? this.ctx.sidebar.rowOf(this.sessionId) : null;
    const sessionName = row && row.title ? row.title : this.sessionId;
    const scroll = this.ctx.scroller.scrollTop;
    const cause = v.last_written_cause ? CAUSE_NOTE[v.last_written_cause] || v.last_written_cause : '';

    replaceChildren(
      this.el,
      h('h1', { id: 'view-title', class: 'view-title' }, 'Constraint'),
      h(
        'p',
        { class: 'view-lead' },
        'The block QUARN writes between its markers into the rules file each agent host reads, rebuilt after every reflection with no approval step. Text outside the markers is yours and is never touched.',
      ),
      drift.drifted ? driftBox(drift) : null,
      h(
        'div',
        { class: 'constraint-facts' },
        h(
          'dl',
          { class: 'facts' },
          h('dt', null, 'Project'),
          h(
            'dd',
            null,
            v.workspace ? pathText(v.workspace, '') : h('span', { class: 'muted' }, this.sessionId ? 'This session’s project is not a folder on this machine.' : 'No session chosen: open a session to see its project’s rules files.'),
            this.sessionId ? h('span', { class: 'muted small' }, ' · for ', h('a', { href: link.session(this.sessionId) }, sessionName)) : null,
          ),
          h('dt', null, 'Last written'),
          h('dd', { class: 'last-written' }, v.last_written ? [fmtFull(v.last_written), cause ? h('span', { class: 'cause' }, ` · ${cause}`) : null] : h('span', { class: 'muted' }, 'never')),
          h('dt', null, 'Traits'),
          h('dd', null, v.empty ? 'none yet: nothing has bound' : plural(traits.length || (v.ids || []).length, 'trait')),
        ),
      ),
      section(
        'Rules files',
        v.workspace ? 'Every rules file of this project that carries the block, and whether it holds the block as it compiles now.' : null,
        files.length ? this.filesTable(files) : h('p', { class: 'empty' }, v.workspace ? 'No rules file is known for this project yet.' : 'Rules files are shown for the project of a session.'),
      ),
      section(
        `Traits in the block · ${traits.length}`,
        null,
        traits.length
          ? h(
              'ul',
              { class: 'trait-labels' },
              traits.map((t) =>
                h(
                  'li',
                  null,
                  h('span', { class: `badge ${t.sign === 'positive' ? 'badge-kept' : t.sign === 'lesson' ? 'badge-taught' : 'badge-miss'}` }, t.sign === 'positive' ? 'keep' : t.sign === 'lesson' ? 'lesson' : 'stop'),
                  h('span', null, t.name || t.id || ''),
                  /^[A-Z]+-[A-Za-z0-9_-]+$/.test(t.id || '') && t.id !== t.name ? h('span', { class: 'pattern-id' }, t.id) : null,
                ),
              ),
            )
          : h('p', { class: 'empty' }, 'Nothing is compiled yet.'),
      ),
      section(
        'The block',
        'Exactly what stands between the markers, in Claude Code’s form (Cursor and Copilot receive the marker rule in their collapsed form).',
        h('div', { class: 'block-tools' }, copyButton(() => v.block || '', 'Copy the block')),
        h('pre', { class: 'block' }, v.block || ''),
      ),
      this.compileSection(v),
    );
    this.ctx.scroller.scrollTop = scroll;
  }

  filesTable(files) {
    return h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'data rules-files' },
        h('thead', null, h('tr', null, h('th', { scope: 'col' }, 'File'), h('th', { scope: 'col' }, 'State'), h('th', { scope: 'col', class: 'num' }, 'Size'), h('th', { scope: 'col', class: 'num' }, 'Yours, above the block'))),
        h(
          'tbody',
          null,
          files.map((f) => {
            const [label, cls, title] = fileState(f);
            return h(
              'tr',
              { class: 'rules-file', dataset: { path: f.path || '', inSync: f.in_sync ? 'true' : 'false' } },
              h('td', null, pathText(f.path || '')),
              h('td', null, h('span', { class: `chip ${cls} sync-state`, title }, label)),
              h('td', { class: 'num' }, f.exists ? fmtBytes(f.bytes) : '—'),
              h('td', { class: 'num' }, f.exists ? fmtBytes(f.hand_written_bytes) : '—'),
            );
          }),
        ),
      ),
    );
  }

  compileSection(v) {
    const values = this.formValues || { workspace: v.workspace || '', host: 'claude_code' };
    const folder = h('input', { id: 'compile-workspace', type: 'text', name: 'workspace', autocomplete: 'off', spellcheck: 'false', placeholder: 'the folder quarn serve runs in' });
    folder.value = values.workspace;
    const host = h('select', { id: 'compile-host', name: 'host' }, HOSTS.map(([value, label]) => h('option', { value }, label)));
    host.value = values.host;
    const keep = () => {
      this.formValues = { workspace: folder.value, host: host.value };
    };
    folder.addEventListener('input', keep);
    host.addEventListener('change', keep);
    const result = h('div', { class: 'compile-result', role: 'status', 'aria-live': 'polite' });
    if (this.lastCompile) result.append(this.lastCompile);
    const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, 'Write the block');
    const form = h(
      'form',
      { class: 'compile-form' },
      h('div', { class: 'form-grid' }, h('label', { for: 'compile-workspace' }, 'Project folder'), folder, h('label', { for: 'compile-host' }, 'Rules file'), host),
      h('div', { class: 'form-actions' }, submit),
      result,
    );
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      keep();
      submit.disabled = true;
      clear(result).append(h('p', { class: 'loading' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Writing…'));
      let answer;
      try {
        answer = await api.compile(folder.value.trim(), host.value);
        const ids = Array.isArray(answer.ids) ? answer.ids : [];
        this.lastCompile = h('p', { class: 'ok-line' }, 'Written to ', h('code', null, answer.target || ''), ` · ${plural(ids.length, 'trait')}.`);
      } catch (error) {
        this.lastCompile = h('p', { class: 'refusal', role: 'alert' }, sentence(error));
      }
      submit.disabled = false;
      clear(result).append(this.lastCompile);
      await this.refresh();
    });
    return section(
      'Write it now',
      'Compile the block from the catalogue as it stands and write it into one rules file of a project. Hand-written text in the file stays as it is.',
      form,
    );
  }
}
