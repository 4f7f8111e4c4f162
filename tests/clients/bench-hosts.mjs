// What quarn's hooks add to each prompt inside the real Claude Code, measured side by side:
//
//   quarn   the project wired by `quarn install --host claude_code` (SessionStart, UserPromptSubmit, Stop)
//   true    the same three events wired to the no-op command `true`
//   none    no hooks at all
//
// All three projects carry the same .mcp.json (quarn's server), so only the hooks differ. Each
// repetition runs the same scripted session in each project in turn (interleaved, so drift in the
// machine's load falls on all three alike, each repetition starting with the next variant): one `claude -p` for the first prompt and one
// `claude -p --resume` per later prompt, every reply a short text after one Bash call. Reported
// are medians over repetitions: the wall time of each `claude -p` process, and the time each hook
// event took as the host reports it (from `hook_started` to `hook_response` in stream-json).
// Not run by the tests. Offline, like them:
//
//   QUARN_BIN="$PWD/build/quarn" tests/clients/offline.sh node tests/clients/bench-hosts.mjs [--reps 5] [--prompts 4] [--json out.json]

import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { lastToolCalls, reply, startMockModel, text, toolNames, toolUse } from './mock-model.mjs';
import { hostsProblem, makeProject, newSessionId, offlineProblem, runClaude } from './host-harness.mjs';

const { values } = parseArgs({
  options: {
    reps: { type: 'string', default: '5' },
    prompts: { type: 'string', default: '4' },
    json: { type: 'string' },
  },
});
const REPS = Number(values.reps);
const PROMPTS = Number(values.prompts);

const problem = hostsProblem() ?? offlineProblem();
if (problem) {
  console.error(`bench-hosts: ${problem}`);
  process.exit(2);
}

const MARKER = '🟡 `Thinking with QUARN Optimized Behavioral Traits`';
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// One project per variant, all wired by quarn install; two of them then get other hooks.
const variants = ['quarn', 'true', 'none'];
const projects = {};
for (const v of variants) {
  const ctx = await makeProject({ rootPrefix: `quarn-bench-${v}-` });
  const settings = path.join(ctx.project, '.claude', 'settings.json');
  if (v === 'true') {
    const noop = [{ matcher: '', hooks: [{ type: 'command', command: 'true', timeout: 20 }] }];
    fs.writeFileSync(settings, JSON.stringify({ hooks: { SessionStart: noop, UserPromptSubmit: noop, Stop: noop } }, null, 2));
  } else if (v === 'none') {
    fs.writeFileSync(settings, '{}\n');
  }
  projects[v] = ctx;
}

// Every prompt: one Bash call, then a short reply that opens with the marker line.
const model = await startMockModel({
  route: (req) => (toolNames(req.body).length ? 'main' : 'side'),
  main: (body) => {
    if (lastToolCalls(body).some((c) => c.result !== undefined)) {
      return reply(text(`${MARKER} · no trait bore on this turn\n\nDone; the check printed ok.`));
    }
    return reply(text(`${MARKER} · no trait bore on this turn\n\nChecking.`), toolUse('Bash', { command: 'echo ok', description: 'Check' }));
  },
  side: () => reply(text('side')),
});

const env = { QUARN_WINDOW: '100' }; // no reflection falls due: the steady cost of a prompt
const wall = Object.fromEntries(variants.map((v) => [v, Array.from({ length: PROMPTS }, () => [])]));
const hookMs = Object.fromEntries(variants.map((v) => [v, {}]));

function hookDurations(events) {
  const started = new Map();
  const out = [];
  for (const e of events) {
    if (e.type !== 'system') continue;
    if (e.subtype === 'hook_started') started.set(e.hook_id, e);
    if (e.subtype === 'hook_response' && started.has(e.hook_id)) {
      const ms = Date.parse(e.written_at) - Date.parse(started.get(e.hook_id).written_at);
      out.push([e.hook_event, ms]);
    }
  }
  return out;
}

try {
  for (let rep = 0; rep < REPS; rep++) {
    // Each repetition starts with another variant, so none always runs first.
    for (const v of variants.map((_, k) => variants[(k + rep) % variants.length])) {
      const ctx = projects[v];
      const sid = newSessionId();
      for (let i = 0; i < PROMPTS; i++) {
        const args = i === 0 ? ['--session-id', sid] : ['--resume', sid];
        const r = await runClaude(ctx, model, ['-p', `Prompt ${i + 1}: check the build.`, ...args, '--allowedTools', 'Bash', '--include-hook-events'], { env });
        if (r.code !== 0 || r.result?.subtype !== 'success') {
          throw new Error(`${v} prompt ${i + 1} failed (${r.code}): ${r.stderr.slice(-500)} ${JSON.stringify(r.result)}`);
        }
        wall[v][i].push(r.ms);
        for (const [event, ms] of hookDurations(r.events)) (hookMs[v][event] ??= []).push(ms);
      }
    }
    process.stderr.write(`repetition ${rep + 1}/${REPS} done\n`);
  }
} finally {
  await model.close();
  for (const ctx of Object.values(projects)) ctx.cleanup();
}

const f = (x) => (Number.isFinite(x) ? x.toFixed(0).padStart(6) : '     -');
console.log(`Claude Code ${JSON.parse(fs.readFileSync(new URL('./package.json', import.meta.url))).dependencies['@anthropic-ai/claude-code']}, ${REPS} repetitions of ${PROMPTS} prompts; medians in ms`);
console.log('\nwall time of one `claude -p` (prompt 1 starts the session, the others resume it)');
console.log(`${'prompt'.padEnd(8)}${variants.map((v) => v.padStart(8)).join('')}   quarn-true   true-none`);
for (let i = 0; i < PROMPTS; i++) {
  const m = Object.fromEntries(variants.map((v) => [v, median(wall[v][i])]));
  console.log(`${String(i + 1).padEnd(8)}${variants.map((v) => `  ${f(m[v])}`).join('')}      ${f(m.quarn - m.true)}      ${f(m.true - m.none)}`);
}
const all = Object.fromEntries(variants.map((v) => [v, median(wall[v].flat())]));
console.log(`${'all'.padEnd(8)}${variants.map((v) => `  ${f(all[v])}`).join('')}      ${f(all.quarn - all.true)}      ${f(all.true - all.none)}`);
console.log('\none hook event as the host timed it (hook_started to hook_response)');
console.log(`${'event'.padEnd(18)}${['quarn', 'true'].map((v) => v.padStart(8)).join('')}`);
for (const event of ['SessionStart', 'UserPromptSubmit', 'Stop']) {
  console.log(`${event.padEnd(18)}${['quarn', 'true'].map((v) => `  ${f(median(hookMs[v][event] ?? []))}`).join('')}`);
}
if (values.json) {
  fs.writeFileSync(values.json, JSON.stringify({ reps: REPS, prompts: PROMPTS, wall, hookMs }, null, 1));
}
