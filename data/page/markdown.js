// The markdown agents write, turned into elements built from text: headings, emphasis, code,
// links (a real link only to an http or https address), lists, tables, block quotes and code
// fences with their language. Nothing here ever parses HTML: a tag written in a transcript stays
// text. Blocks of host tags (<command-name>, <system-reminder>, <ide_opened_file> and the like)
// standing at the start of a line become small labelled chips whose content opens on a click.
// Every element is made with createElement and every text goes in as a text node.

import { h } from './dom.js?v=__BUILD__';

// Texts longer than this are shown as written, without being formatted.
export const MAX_FORMATTED = 200_000;
// Nesting deeper than this (quotes in quotes, lists in lists) is shown as written.
const MAX_DEPTH = 12;
// How far an emphasis or a link looks for its end.
const SPAN_REACH = 600;
const SPAN_BUDGET = 400_000;
// How many lines a host tag's content may span.
const TAG_REACH = 400;

// Names of HTML elements: a block starting with one of these stays text, it is no host tag.
const HTML_NAMES = new Set(
  ('a abbr address area article aside audio b base bdi bdo blockquote body br button canvas caption cite code col colgroup ' +
    'data datalist dd del details dfn dialog div dl dt em embed fieldset figcaption figure font footer form frame frameset ' +
    'h1 h2 h3 h4 h5 h6 head header hr html i iframe img input ins kbd label legend li link main map mark menu meta meter ' +
    'nav noscript object ol optgroup option output p param picture pre progress q rp rt ruby s samp script section select ' +
    'slot small source span strong style sub summary sup svg table tbody td template textarea tfoot th thead time title tr ' +
    'track u ul var video wbr math center marquee')
    .split(' '),
);

const TAG_OPEN = /^\s*<([a-z][a-z0-9]*(?:[-_][a-z0-9]+)*)((?:\s+[a-zA-Z_:][-\w:.]*(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*)\s*>/;
const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}>[ \t]?/;
const ITEM = /^([ \t]*)([-*+]|\d{1,9}[.)])(?:([ \t]+)(.*))?$/;
const TABLE_RULE = /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const SETEXT_1 = /^ {0,3}=+[ \t]*$/;
// Characters that may start an inline span.
const SPECIAL = /[\\`*_~[!<hH]/g;

function indentOf(line) {
  let n = 0;
  for (const c of line) {
    if (c === ' ') n += 1;
    else if (c === '\t') n += 4 - (n % 4);
    else break;
  }
  return n;
}

// The line without its first `n` columns of indentation.
function dedent(line, n) {
  let col = 0;
  let i = 0;
  while (i < line.length && col < n) {
    if (line[i] === ' ') col += 1;
    else if (line[i] === '\t') col += 4 - (col % 4);
    else break;
    i++;
  }
  return (col > n ? ' '.repeat(col - n) : '') + line.slice(i);
}

const blank = (line) => !/\S/.test(line);

// Names that stand in a closing tag somewhere in the text being formatted (a host tag needs one).
let closingNames = new Set();

// A host tag block starting on lines[i]: {name, attrs, content, next, rest} where `rest` is what
// follows the closing tag on its line, or null.
function hostTagAt(lines, i) {
  const m = TAG_OPEN.exec(lines[i]);
  if (!m || HTML_NAMES.has(m[1]) || !closingNames.has(m[1])) return null;
  const name = m[1];
  const close = `</${name}>`;
  const first = lines[i].slice(m[0].length);
  let at = first.indexOf(close);
  if (at >= 0) return { name, attrs: m[2].trim(), content: first.slice(0, at), next: i + 1, rest: first.slice(at + close.length) };
  const parts = [first];
  for (let j = i + 1; j < Math.min(lines.length, i + TAG_REACH); j++) {
    at = lines[j].indexOf(close);
    if (at >= 0) {
      parts.push(lines[j].slice(0, at));
      return { name, attrs: m[2].trim(), content: parts.join('\n'), next: j + 1, rest: lines[j].slice(at + close.length) };
    }
    parts.push(lines[j]);
  }
  return null;
}

function listItemAt(line) {
  const m = ITEM.exec(line);
  if (!m) return null;
  const indent = indentOf(m[1]);
  const marker = m[2];
  const ordered = /\d/.test(marker[0]);
  const gap = m[3] ? indentOf(' '.repeat(indent + marker.length) + m[3]) - indent - marker.length : 1;
  const content = m[4] ?? '';
  // A rule such as "- - -" is no list.
  if (RULE.test(line)) return null;
  return {
    indent,
    ordered,
    bullet: ordered ? marker[marker.length - 1] : marker,
    start: ordered ? Number.parseInt(marker, 10) : 1,
    contentIndent: indent + marker.length + (gap > 4 || !content ? 1 : gap),
    content,
  };
}

function tableCells(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const cells = [];
  let cell = '';
  let code = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '\\' && s[i + 1] === '|') {
      cell += '|';
      i++;
    } else if (c === '`') {
      let run = 1;
      while (s[i + run] === '`') run++;
      code = code === run ? 0 : code || run;
      cell += '`'.repeat(run);
      i += run - 1;
    } else if (c === '|' && !code) {
      cells.push(cell.trim());
      cell = '';
    } else cell += c;
  }
  cells.push(cell.trim());
  return cells;
}

function isTableStart(lines, i) {
  if (i + 1 >= lines.length || !lines[i].includes('|') || !TABLE_RULE.test(lines[i + 1]) || !lines[i + 1].includes('-')) return false;
  if (!lines[i + 1].includes('|') && !lines[i].trim().startsWith('|')) return false;
  return tableCells(lines[i]).length === tableCells(lines[i + 1]).length;
}

// Whether a line ends a paragraph by starting a block of its own.
function interrupts(lines, i) {
  const line = lines[i];
  if (blank(line) || FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line)) return true;
  if (hostTagAt(lines, i)) return true;
  const item = listItemAt(line);
  if (item && item.content && (!item.ordered || item.start === 1)) return true;
  return isTableStart(lines, i);
}

class Renderer {
  constructor() {
    this.depth = 0;
    // Steps left for looking ahead for the end of a span; a text that uses them up (thousands of
    // unmatched marks) shows its remaining marks as written.
    this.budget = SPAN_BUDGET;
  }

  // Blocks of `lines` appended to `parent`.
  blocks(lines, parent) {
    if (this.depth > MAX_DEPTH) {
      parent.append(h('p', { class: 'md-p md-deep' }, lines.join('\n')));
      return;
    }
    this.depth++;
    lines = lines.slice();
    let i = 0;
    let chips = null; // the row the last host tags went into, while they follow one another
    while (i < lines.length) {
      const line = lines[i];
      if (blank(line)) {
        i++;
        continue;
      }
      const tag = hostTagAt(lines, i);
      if (tag) {
        if (!chips) {
          chips = h('div', { class: 'host-tags' });
          parent.append(chips);
        }
        chips.append(hostChip(tag));
        // What follows the closing tag on its line is read as a line of its own.
        if (tag.rest && !blank(tag.rest)) {
          lines[tag.next - 1] = tag.rest;
          i = tag.next - 1;
        } else i = tag.next;
        continue;
      }
      chips = null;
      let m;
      if ((m = FENCE.exec(line))) {
        i = this.fence(lines, i, m, parent);
        continue;
      }
      if ((m = HEADING.exec(line))) {
        const level = m[1].length;
        const el = h(`h${Math.min(6, level + 2)}`, { class: `md-h md-h${level}` });
        this.inline(m[2] || '', el);
        parent.append(el);
        i++;
        continue;
      }
      if (RULE.test(line)) {
        parent.append(h('hr', { class: 'md-hr' }));
        i++;
        continue;
      }
      if (QUOTE.test(line)) {
        const inner = [];
        while (i < lines.length && !blank(lines[i]) && (QUOTE.test(lines[i]) || (inner.length && !interrupts(lines, i)))) {
          inner.push(lines[i].replace(QUOTE, ''));
          i++;
        }
        const el = h('blockquote', { class: 'md-quote' });
        this.blocks(inner, el);
        parent.append(el);
        continue;
      }
      const item = listItemAt(line);
      if (item && (item.content || (i + 1 < lines.length && indentOf(lines[i + 1]) > item.indent && !blank(lines[i + 1])))) {
        i = this.list(lines, i, item, parent);
        continue;
      }
      if (isTableStart(lines, i)) {
        i = this.table(lines, i, parent);
        continue;
      }
      if (indentOf(line) >= 4) {
        const code = [];
        while (i < lines.length && (blank(lines[i]) || indentOf(lines[i]) >= 4)) {
          code.push(dedent(lines[i], 4));
          i++;
        }
        while (code.length && blank(code[code.length - 1])) code.pop();
        parent.append(codeBlock(code.join('\n'), ''));
        continue;
      }
      // A paragraph: its lines until a blank line or the start of another block. Line breaks
      // within it stay line breaks, as people mean them in a chat.
      const para = [line.trim()];
      i++;
      while (i < lines.length && !interrupts(lines, i)) {
        if (SETEXT_1.test(lines[i])) break;
        para.push(lines[i].trim());
        i++;
      }
      if (i < lines.length && SETEXT_1.test(lines[i])) {
        const el = h('h3', { class: 'md-h md-h1' });
        this.inline(para.join(' '), el);
        parent.append(el);
        i++;
        continue;
      }
      const p = h('p', { class: 'md-p' });
      para.forEach((text, k) => {
        if (k) p.append(h('br'));
        this.inline(text, p);
      });
      parent.append(p);
    }
    this.depth--;
  }

  fence(lines, i, m, parent) {
    const indent = m[1].length;
    const mark = m[2];
    const info = m[3].trim();
    if (mark[0] === '`' && info.includes('`')) {
      // Not a fence: a code span at the start of a paragraph.
      const p = h('p', { class: 'md-p' });
      this.inline(lines[i].trim(), p);
      parent.append(p);
      return i + 1;
    }
    const body = [];
    let j = i + 1;
    const closing = new RegExp(`^ {0,3}${mark[0] === '`' ? '`' : '~'}{${mark.length},}[ \\t]*$`);
    while (j < lines.length && !closing.test(lines[j])) {
      body.push(dedent(lines[j], indent));
      j++;
    }
    parent.append(codeBlock(body.join('\n'), info.split(/\s+/)[0] || ''));
    return Math.min(lines.length, j + 1);
  }

  list(lines, i, first, parent) {
    const el = h(first.ordered ? 'ol' : 'ul', { class: 'md-list', start: first.ordered && first.start !== 1 ? String(first.start) : null });
    let item = first;
    while (item) {
      const body = [item.content];
      let j = i + 1;
      let sawBlank = false;
      let next = null;
      while (j < lines.length) {
        const line = lines[j];
        if (blank(line)) {
          sawBlank = true;
          body.push('');
          j++;
          continue;
        }
        const ind = indentOf(line);
        const sibling = listItemAt(line);
        if (sibling && ind <= item.indent) {
          if (sibling.ordered === item.ordered && sibling.bullet === item.bullet) next = sibling;
          break;
        }
        if (ind >= item.contentIndent || (sibling && ind > item.indent)) {
          body.push(dedent(line, Math.min(ind, item.contentIndent)));
          sawBlank = false;
          j++;
          continue;
        }
        // A lazy line carries on the item's paragraph.
        if (!sawBlank && !interrupts(lines, j)) {
          body.push(line.trim());
          j++;
          continue;
        }
        break;
      }
      while (body.length && blank(body[body.length - 1])) body.pop();
      const li = h('li', { class: 'md-li' });
      const task = /^\[([ xX])\][ \t]+/.exec(body[0] || '');
      if (task) {
        body[0] = body[0].slice(task[0].length);
        li.classList.add('md-task');
        li.append(h('input', { type: 'checkbox', disabled: true, checked: task[1] !== ' ', 'aria-label': task[1] !== ' ' ? 'done' : 'not done' }), ' ');
      }
      this.blocks(body, li);
      // An item of one short paragraph reads as a line, not as a paragraph.
      if (li.children.length >= 1 && li.lastElementChild.classList.contains('md-p') && li.querySelectorAll(':scope > .md-p').length === 1) {
        li.classList.add('md-tight');
      }
      el.append(li);
      i = j;
      item = next;
    }
    parent.append(el);
    return i;
  }

  table(lines, i, parent) {
    const head = tableCells(lines[i]);
    const aligns = tableCells(lines[i + 1]).map((c) => (c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : c.startsWith(':') ? 'left' : ''));
    const cell = (tag, text, k) => {
      const el = h(tag, { class: aligns[k] ? `md-al-${aligns[k]}` : null });
      this.inline(text, el);
      return el;
    };
    const thead = h('thead', null, h('tr', null, head.map((c, k) => cell('th', c, k))));
    const tbody = h('tbody');
    let j = i + 2;
    while (j < lines.length && !blank(lines[j]) && lines[j].includes('|') && !FENCE.test(lines[j])) {
      const cells = tableCells(lines[j]);
      tbody.append(h('tr', null, head.map((_, k) => cell('td', cells[k] ?? '', k))));
      j++;
    }
    parent.append(h('div', { class: 'md-table-wrap' }, h('table', { class: 'md-table' }, thead, tbody)));
    return j;
  }

  // Inline spans of `text` appended to `parent`.
  inline(text, parent) {
    if (this.depth > MAX_DEPTH * 2) {
      parent.append(text);
      return;
    }
    this.depth++;
    let buf = '';
    const flush = () => {
      if (buf) parent.append(buf);
      buf = '';
    };
    let i = 0;
    const n = text.length;
    while (i < n) {
      // Plain text up to the next character that may start a span, in one piece.
      SPECIAL.lastIndex = i;
      const next = SPECIAL.exec(text);
      const at = next ? next.index : n;
      if (at > i) {
        buf += text.slice(i, at);
        i = at;
        if (i >= n) break;
      }
      const c = text[i];
      if (c === '\\' && i + 1 < n && /[!-/:-@[-`{-~]/.test(text[i + 1])) {
        buf += text[i + 1];
        i += 2;
        continue;
      }
      if (c === '`') {
        let run = 1;
        while (text[i + run] === '`') run++;
        const fence = '`'.repeat(run);
        let end = text.indexOf(fence, i + run);
        while (end >= 0 && text[end + run] === '`') {
          let k = end;
          while (text[k] === '`') k++;
          end = text.indexOf(fence, k);
        }
        if (end < 0) {
          buf += fence;
          i += run;
          continue;
        }
        let code = text.slice(i + run, end);
        if (code.length > 2 && code.startsWith(' ') && code.endsWith(' ') && code.trim()) code = code.slice(1, -1);
        flush();
        parent.append(h('code', { class: 'md-code-span' }, code));
        i = end + run;
        continue;
      }
      if (c === '*' || c === '_' || c === '~') {
        const span = this.emphasis(text, i);
        if (span) {
          flush();
          parent.append(span.el);
          i = span.end;
          continue;
        }
        let run = 1;
        while (text[i + run] === c) run++;
        buf += text.slice(i, i + run);
        i += run;
        continue;
      }
      if (c === '[' || (c === '!' && text[i + 1] === '[')) {
        const link = this.link(text, i);
        if (link) {
          flush();
          parent.append(link.el);
          i = link.end;
          continue;
        }
      }
      if (c === '<' && /^<https?:\/\//i.test(text.slice(i, i + 9))) {
        const m = /^<(https?:\/\/[^\s<>]+)>/i.exec(text.slice(i, i + 2048));
        if (m) {
          flush();
          parent.append(webLink(m[1], m[1]));
          i += m[0].length;
          continue;
        }
      }
      if ((c === 'h' || c === 'H') && (i === 0 || !/[\w/]/.test(text[i - 1])) && /^https?:\/\//i.test(text.slice(i, i + 8))) {
        const m = /^https?:\/\/[^\s<>"'`]+/i.exec(text.slice(i, i + 2048));
        if (m) {
          let url = m[0];
          // Sentence punctuation after an address is not part of it, nor an unmatched bracket.
          while (/[.,;:!?'")\]*_]$/.test(url)) {
            const last = url[url.length - 1];
            if (last === ')' && (url.match(/\(/g) || []).length >= (url.match(/\)/g) || []).length) break;
            url = url.slice(0, -1);
          }
          if (url.length > 8) {
            flush();
            parent.append(webLink(url, url));
            i += url.length;
            continue;
          }
        }
      }
      buf += c;
      i++;
    }
    flush();
    this.depth--;
  }

  // Emphasis (*a*, _a_), strong (**a**, __a__) or strike-through (~~a~~) starting at i.
  emphasis(text, i) {
    const c = text[i];
    let run = 1;
    while (text[i + run] === c) run++;
    if (c === '~' && run !== 2) return null;
    const size = c === '~' ? 2 : Math.min(run, 3);
    if (run !== size) return null;
    const before = i > 0 ? text[i - 1] : ' ';
    const after = text[i + run] ?? ' ';
    if (/\s/.test(after)) return null;
    if (c === '_' && /[\p{L}\p{N}]/u.test(before)) return null;
    const delim = c.repeat(size);
    const limit = Math.min(text.length, i + size + SPAN_REACH);
    let at = text.indexOf(delim, i + size);
    while (at >= 0 && at < limit && this.budget-- > 0) {
      let end = at;
      while (text[end] === c) end++;
      const closes =
        end - at === size &&
        at > i + size &&
        !/\s/.test(text[at - 1]) &&
        !(c === '_' && /[\p{L}\p{N}]/u.test(text[end] ?? ' '));
      if (closes) {
        const inner = text.slice(i + size, at);
        let el;
        if (c === '~') el = h('del', { class: 'md-del' });
        else if (size === 3) el = h('strong', null, h('em'));
        else el = h(size === 2 ? 'strong' : 'em');
        this.inline(inner, size === 3 ? el.firstChild : el);
        return { el, end };
      }
      at = text.indexOf(delim, end);
    }
    return null;
  }

  // [text](address "title") or ![alt](address) starting at i.
  link(text, i) {
    const image = text[i] === '!';
    const open = image ? i + 1 : i;
    let depth = 0;
    let close = -1;
    if (this.budget <= 0) return null;
    const limit = Math.min(text.length, open + SPAN_REACH);
    this.budget -= limit - open;
    for (let k = open; k < limit; k++) {
      const ch = text[k];
      if (ch === '\\') k++;
      else if (ch === '[') depth++;
      else if (ch === ']' && --depth === 0) {
        close = k;
        break;
      }
    }
    if (close < 0 || text[close + 1] !== '(') return null;
    let k = close + 2;
    let parens = 0;
    const addrLimit = Math.min(text.length, k + 2048);
    for (; k < addrLimit; k++) {
      const ch = text[k];
      if (ch === '(') parens++;
      else if (ch === ')') {
        if (parens === 0) break;
        parens--;
      }
    }
    if (text[k] !== ')') return null;
    const inside = text.slice(close + 2, k).trim();
    const m = /^<?([^\s>]*)>?(?:\s+["'(](.*)["')])?$/s.exec(inside);
    if (!m) return null;
    const address = m[1];
    const title = m[2] || '';
    const label = text.slice(open + 1, close);
    let el;
    if (image) {
      el = h('span', { class: 'md-image', title: address || null }, `[image: ${label || address}]`);
    } else if (isWeb(address)) {
      el = webLink(address, null, title);
      this.inline(label, el);
    } else {
      // A link to a file or an anchor of the host's own: the words, with the address as a hint.
      el = h('span', { class: 'md-link-text', title: address ? (title ? `${address} — ${title}` : address) : null });
      this.inline(label, el);
    }
    return { el, end: k + 1 };
  }
}

function isWeb(address) {
  if (!/^https?:\/\//i.test(address)) return false;
  try {
    const u = new URL(address);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

function webLink(address, label, title) {
  if (!isWeb(address)) return h('span', { class: 'md-link-text' }, label ?? address);
  return h('a', { class: 'md-link', href: new URL(address).href, target: '_blank', rel: 'noopener noreferrer nofollow', title: title || null }, label ?? null);
}

function codeBlock(code, lang) {
  return h(
    'div',
    { class: 'md-code', dataset: lang ? { lang } : null },
    lang ? h('span', { class: 'md-lang', dataset: { nopaint: '' } }, lang) : null,
    h('pre', { class: 'md-pre' }, h('code', null, code)),
  );
}

// A host tag as a chip: its name as the label, its content folded under it.
function hostChip(tag) {
  const content = tag.content.replace(/^\n+|\s+$/g, '');
  const label = h('span', { class: 'host-tag-name', dataset: { nopaint: '' } }, tag.name);
  if (!content.trim()) {
    return h('span', { class: 'host-tag is-empty', dataset: { tag: tag.name }, title: tag.attrs || null }, label);
  }
  const oneLine = !content.includes('\n') && content.length <= 60;
  const peek = oneLine ? content : `${content.split('\n', 1)[0].slice(0, 60)}…`;
  return h(
    'details',
    { class: 'host-tag', dataset: { tag: tag.name } },
    h('summary', { title: tag.attrs || null }, label, h('span', { class: 'host-tag-peek', dataset: { nopaint: '' } }, peek)),
    h('div', { class: 'host-tag-body' }, content),
  );
}

// The elements of a markdown text, in a document fragment.
export function renderMarkdown(text) {
  const frag = document.createDocumentFragment();
  const source = String(text ?? '');
  if (source.length > MAX_FORMATTED) {
    frag.append(h('div', { class: 'md-plain' }, source));
    return frag;
  }
  closingNames = new Set(Array.from(source.matchAll(/<\/([a-z][a-z0-9]*(?:[-_][a-z0-9]+)*)>/g), (m) => m[1]));
  new Renderer().blocks(source.split(/\r\n|\n|\r/), frag);
  return frag;
}

// ---------------------------------------------------------------------------------------------
// Marking quoted words in formatted text.

const BLOCK_TAGS = new Set(['P', 'LI', 'H3', 'H4', 'H5', 'H6', 'PRE', 'BLOCKQUOTE', 'TR', 'TD', 'TH', 'DIV', 'DETAILS', 'SUMMARY', 'TABLE', 'UL', 'OL', 'HR']);

// The visible text of `root` as one string, blocks and line breaks standing as line feeds, with
// the text node and offset behind each of its characters (null for those line feeds).
export function textMap(root) {
  let text = '';
  const nodes = [];
  const offsets = [];
  const brk = () => {
    if (text && text[text.length - 1] !== '\n') {
      text += '\n';
      nodes.push(null);
      offsets.push(0);
    }
  };
  const walk = (el) => {
    for (let child = el.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === 3) {
        const value = child.nodeValue;
        for (let k = 0; k < value.length; k++) {
          text += value[k];
          nodes.push(child);
          offsets.push(k);
        }
      } else if (child.nodeType === 1) {
        if (child.dataset && 'nopaint' in child.dataset) continue;
        if (child.tagName === 'BR') {
          brk();
          continue;
        }
        const block = BLOCK_TAGS.has(child.tagName);
        if (block) brk();
        walk(child);
        if (block) brk();
      }
    }
  };
  walk(root);
  return { text, nodes, offsets };
}

// Marks [start, end) ranges of a textMap in the elements: [{start, end, cls, title}]. A range
// that crosses elements becomes one mark per text node it touches. Closed folds holding a mark
// are opened.
export function markRanges(map, ranges) {
  const pieces = new Map(); // text node -> [{from, to, cls, title}]
  for (const r of ranges) {
    let k = r.start;
    while (k < r.end) {
      const node = map.nodes[k];
      if (!node) {
        k++;
        continue;
      }
      const from = map.offsets[k];
      let to = from + 1;
      k++;
      while (k < r.end && map.nodes[k] === node) {
        to = map.offsets[k] + 1;
        k++;
      }
      if (!pieces.has(node)) pieces.set(node, []);
      pieces.get(node).push({ from, to, cls: r.cls, title: r.title });
    }
  }
  for (const [node, list] of pieces) {
    list.sort((a, b) => b.from - a.from);
    for (const p of list) {
      node.splitText(p.to);
      const middle = node.splitText(p.from);
      const mark = h('mark', { class: p.cls, title: p.title });
      middle.parentNode.insertBefore(mark, middle);
      mark.append(middle);
    }
    for (let el = node.parentNode; el; el = el.parentNode) if (el.tagName === 'DETAILS') el.open = true;
  }
}
