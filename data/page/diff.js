// Line differences between two texts, for the edits an agent made: the longest common
// subsequence of lines, after the common head and tail are set aside. Its table grows with the
// product of the two middles, so past MAX_CELLS the middles are shown as removed, then added,
// without being aligned. No DOM here: the module is also loaded by the tests under node.

// The largest table aligned line by line (old middle lines × new middle lines).
export const MAX_CELLS = 250_000;

export function splitLines(text) {
  if (typeof text !== 'string' || text === '') return [];
  const lines = text.split(/\r\n|\n|\r/);
  // A final line feed ends the last line; it does not start an empty one.
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// [{op: ' ' | '-' | '+', text}] turning `before` into `after`, and whether the middles were too
// large to align ({ops, aligned}).
export function lineDiff(before, after) {
  const a = splitLines(before);
  const b = splitLines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const ops = [];
  for (let i = 0; i < head; i++) ops.push({ op: ' ', text: a[i] });
  const am = a.slice(head, a.length - tail);
  const bm = b.slice(head, b.length - tail);
  let aligned = true;
  if (am.length && bm.length && (am.length + 1) * (bm.length + 1) > MAX_CELLS) {
    aligned = false;
    for (const text of am) ops.push({ op: '-', text });
    for (const text of bm) ops.push({ op: '+', text });
  } else {
    for (const o of alignMiddle(am, bm)) ops.push(o);
  }
  for (let i = a.length - tail; i < a.length; i++) ops.push({ op: ' ', text: a[i] });
  return { ops, aligned };
}

// The longest common subsequence by its table, walked from the start: at each step the line is
// kept when both sides agree and the rest still holds the longest match, else a removal comes
// before an addition.
function alignMiddle(a, b) {
  const n = a.length;
  const m = b.length;
  if (!n) return b.map((text) => ({ op: '+', text }));
  if (!m) return a.map((text) => ({ op: '-', text }));
  const w = m + 1;
  // suffix[i*w + j] = length of the longest common subsequence of a[i..] and b[j..].
  const suffix = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      suffix[i * w + j] = a[i] === b[j] ? suffix[(i + 1) * w + j + 1] + 1 : Math.max(suffix[(i + 1) * w + j], suffix[i * w + j + 1]);
    }
  }
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      out.push({ op: ' ', text: a[i] });
      i++;
      j++;
    } else if (suffix[(i + 1) * w + j] >= suffix[i * w + j + 1]) {
      out.push({ op: '-', text: a[i] });
      i++;
    } else {
      out.push({ op: '+', text: b[j] });
      j++;
    }
  }
  for (; i < n; i++) out.push({ op: '-', text: a[i] });
  for (; j < m; j++) out.push({ op: '+', text: b[j] });
  return out;
}

// Argument names the hosts use for the file an edit touches and for the texts it replaces.
const PATH_KEYS = ['file_path', 'filePath', 'path', 'target_file', 'targetFile', 'notebook_path', 'file', 'filename'];
const OLD_KEYS = ['old_string', 'oldString', 'old_str', 'old_text', 'oldText'];
const NEW_KEYS = ['new_string', 'newString', 'new_str', 'new_text', 'newText'];
// Whole-file writes (Write, create_file, write_file) and sketches of an edit written for another
// model to apply (Cursor's edit_file code_edit, Copilot's insert_edit_into_file code).
const WHOLE_KEYS = ['content', 'contents', 'file_text', 'fileText'];
const SKETCH_KEYS = ['code_edit', 'codeEdit', 'code'];
const PATCH_KEYS = ['patch', 'diff', 'input'];

function firstString(obj, keys) {
  for (const k of keys) if (typeof obj[k] === 'string') return obj[k];
  return null;
}

// What an edit tool call changes, from the arguments the host recorded ({name, input}), or null
// for a call that is not an edit: {path, changes: [{before, after, kind}]} where kind is
// 'replace', 'write' or 'sketch', or {path, patch} for a patch in unified form.
export function editOf(call) {
  const input = call && call.input && typeof call.input === 'object' && !Array.isArray(call.input) ? call.input : null;
  if (!input) return null;
  const name = typeof call.name === 'string' ? call.name : '';
  const path = firstString(input, PATH_KEYS) || '';
  const changes = [];
  const pair = (obj) => {
    if (!obj || typeof obj !== 'object') return;
    const before = firstString(obj, OLD_KEYS);
    const after = firstString(obj, NEW_KEYS);
    if (before !== null || after !== null) changes.push({ before: before ?? '', after: after ?? '', kind: 'replace' });
  };
  pair(input);
  if (Array.isArray(input.edits)) for (const e of input.edits) pair(e);
  if (!changes.length) {
    const whole = firstString(input, WHOLE_KEYS);
    if (whole !== null && /write|create|save|new/i.test(name)) changes.push({ before: '', after: whole, kind: 'write' });
  }
  if (!changes.length) {
    const sketch = firstString(input, SKETCH_KEYS);
    if (sketch !== null && /edit|insert/i.test(name)) changes.push({ before: '', after: sketch, kind: 'sketch' });
  }
  if (changes.length) return { path, changes };
  const patch = firstString(input, PATCH_KEYS);
  if (patch !== null && /^(\*\*\* Begin Patch|--- |diff --git |@@ )/m.test(patch)) return { path, patch };
  return null;
}

// The lines of a patch in unified form, each with the side it stands on.
export function patchLines(text) {
  return splitLines(text).map((line) => {
    if (/^(\+\+\+ |--- |\*\*\* |diff --git |index )/.test(line)) return { op: 'h', text: line };
    if (line.startsWith('@@')) return { op: '@', text: line };
    if (line.startsWith('+')) return { op: '+', text: line.slice(1) };
    if (line.startsWith('-')) return { op: '-', text: line.slice(1) };
    return { op: ' ', text: line.startsWith(' ') ? line.slice(1) : line };
  });
}
