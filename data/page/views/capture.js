// Capturing a transcript from the page: drop a .jsonl (or a Copilot events.jsonl) anywhere on
// the page, choose one from a file dialog, or name a path on this machine. The server decides
// what it accepts; its refusal sentences are shown as they are.

import { api, MAX_BODY, REFUSE_TOO_LARGE, sentence } from '../api.js?v=__BUILD__';
import { h, clear, plural } from '../dom.js?v=__BUILD__';

export class Capture {
  constructor(ctx) {
    this.ctx = ctx;
    this.busy = false;
    this.dragDepth = 0;
    this.overlay = h(
      'div',
      { class: 'drop-overlay', 'aria-hidden': 'true', hidden: true },
      h('div', { class: 'drop-card' }, h('p', { class: 'drop-title' }, 'Drop to capture'), h('p', null, 'A Claude Code or Cursor .jsonl transcript, or a Copilot events.jsonl')),
    );
    document.body.append(this.overlay);
    this.fileInput = h('input', { type: 'file', accept: '.jsonl', class: 'sr-only', tabindex: '-1', 'aria-hidden': 'true', multiple: true });
    this.fileInput.addEventListener('change', () => {
      const files = [...this.fileInput.files];
      this.fileInput.value = '';
      this.captureFiles(files);
    });
    document.body.append(this.fileInput);
    this.listen();
  }

  listen() {
    const hasFiles = (event) => event.dataTransfer && [...(event.dataTransfer.types || [])].includes('Files');
    window.addEventListener('dragenter', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      this.dragDepth += 1;
      this.overlay.hidden = false;
    });
    window.addEventListener('dragover', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    window.addEventListener('dragleave', (event) => {
      if (!hasFiles(event)) return;
      this.dragDepth = Math.max(0, this.dragDepth - 1);
      if (!this.dragDepth) this.overlay.hidden = true;
    });
    window.addEventListener('drop', (event) => {
      if (!event.dataTransfer) return;
      event.preventDefault();
      this.dragDepth = 0;
      this.overlay.hidden = true;
      const files = [...(event.dataTransfer.files || [])];
      if (files.length) this.captureFiles(files);
    });
  }

  chooseFile() {
    this.fileInput.click();
  }

  async captureFiles(files) {
    for (const file of files) await this.captureOne(() => this.sendFile(file), file.name);
  }

  sendFile(file) {
    // The server refuses such a body before reading it; say so here rather than send it.
    if (file.size > MAX_BODY) return Promise.reject(new Error(REFUSE_TOO_LARGE));
    return api.captureFile(file);
  }

  capturePath(path) {
    return this.captureOne(() => api.capturePath(path), path);
  }

  async captureOne(send, name) {
    const note = this.ctx.notify(`Capturing ${name}…`, 'progress');
    let answer;
    try {
      answer = await send();
    } catch (error) {
      note.close();
      const text = error instanceof Error && error.message === REFUSE_TOO_LARGE ? REFUSE_TOO_LARGE : sentence(error);
      this.ctx.notify(text, 'refusal');
      return null;
    }
    note.close();
    const turns = Array.isArray(answer.turns) ? answer.turns.length : 0;
    this.ctx.notify(`Captured ${answer.title || answer.session_id} · ${plural(turns, 'turn')}`, 'ok');
    this.ctx.captured(answer);
    return answer;
  }

  // The panel of the Capture button and of the empty page: drop zone, file dialog and path.
  panel({ compact = false } = {}) {
    const input = h('input', {
      type: 'text',
      class: 'path-input',
      name: 'path',
      placeholder: '~/.claude/projects/…/session.jsonl',
      'aria-label': 'Path of a transcript on this machine',
      autocomplete: 'off',
      spellcheck: 'false',
    });
    const submit = h('button', { type: 'submit', class: 'btn' }, 'Capture');
    const form = h('form', { class: 'path-form' }, input, submit);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const path = input.value.trim();
      submit.disabled = true;
      const answer = await this.capturePath(path);
      submit.disabled = false;
      if (answer) input.value = '';
    });
    const zone = h(
      'button',
      { type: 'button', class: 'drop-zone', onclick: () => this.chooseFile() },
      h('span', { class: 'drop-zone-title' }, 'Drop a transcript anywhere on this page'),
      h('span', { class: 'muted' }, 'or click to choose a .jsonl file'),
    );
    return h(
      'div',
      { class: ['capture-panel', compact ? 'is-compact' : ''] },
      zone,
      h('p', { class: 'capture-or' }, 'or name a file on this machine'),
      form,
      h('p', { class: 'muted small' }, 'Claude Code keeps its transcripts under ~/.claude/projects, Cursor under ~/.cursor/projects, Copilot an events.jsonl per session.'),
    );
  }
}

export function capturePopover(capture, anchor) {
  const pop = h('div', { class: 'popover', role: 'dialog', 'aria-label': 'Capture a session', hidden: true });
  const close = () => {
    pop.hidden = true;
    anchor.setAttribute('aria-expanded', 'false');
  };
  const open = () => {
    clear(pop).append(
      h('div', { class: 'popover-head' }, h('h2', null, 'Capture a session'), h('button', { type: 'button', class: 'btn btn-small btn-quiet', onclick: () => { close(); anchor.focus(); } }, 'Close')),
      capture.panel({ compact: true }),
    );
    pop.hidden = false;
    anchor.setAttribute('aria-expanded', 'true');
    const field = pop.querySelector('input.path-input');
    if (field) field.focus();
  };
  anchor.setAttribute('aria-expanded', 'false');
  anchor.addEventListener('click', () => (pop.hidden ? open() : close()));
  pop.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      close();
      anchor.focus();
    }
  });
  document.addEventListener('click', (event) => {
    if (!pop.hidden && !pop.contains(event.target) && event.target !== anchor && !anchor.contains(event.target)) close();
  });
  return { el: pop, close };
}
