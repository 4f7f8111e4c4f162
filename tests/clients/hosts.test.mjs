// The engine inside the real hosts: Claude Code and the GitHub Copilot CLI (pinned in package.json)
// run against a mock of the Anthropic Messages API (mock-model.mjs), in a temporary HOME where the
// engine is installed with cmake/install.sh and the project is wired with `quarn install`, exactly
// as a person does. The hooks, the MCP server and the mock all run on this machine; the file runs
// only inside a network namespace that has nothing but loopback:
//
//   QUARN_BIN="$PWD/build/quarn" tests/clients/offline.sh node --test tests/clients/hosts.test.mjs
//
// Subtests marked `todo` assert what the engine must do but does not yet (each names its fault).
// With QUARN_RECORD_FIXTURES=<folder> the transcripts the hosts wrote in some tests are copied
// there (tests/fixtures/real-hosts is made that way).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  contentText,
  lastToolCalls,
  lastUserText,
  reply,
  sinceAssistant,
  requestText,
  startMockModel,
  text,
  thinking,
  toolNames,
  toolUse,
} from './mock-model.mjs';
import {
  CLAUDE,
  claudeEnv,
  claudeTranscript,
  copilotEvents,
  hooksLog,
  hostsProblem,
  makeProject,
  newSessionId,
  offlineProblem,
  quarn,
  readJsonl,
  run,
  runClaude,
  runCopilot,
  storedSession,
  storesUnder,
} from './host-harness.mjs';

const PROBLEM = hostsProblem() ?? offlineProblem();
if (PROBLEM) test('the real hosts can run here, offline', () => assert.fail(PROBLEM));
const hostTest = (name, fn) => (PROBLEM ? test.skip : test)(name, { timeout: 240_000 }, fn);

// One Copilot package cache for the whole file: the CLI unpacks ~240 MB into it on first start.
const COPILOT_CACHE = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-copilot-cache-'));
process.on('exit', () => fs.rmSync(COPILOT_CACHE, { recursive: true, force: true }));

const RECORD = process.env.QUARN_RECORD_FIXTURES ? path.resolve(process.env.QUARN_RECORD_FIXTURES) : null;

// ---------------------------------------------------------------------------------------------
// What the engine says, word for word where a test depends on it.

const MARKER = '🟡 `Thinking with QUARN Optimized Behavioral Traits`';
// A reply that opens with the marker line, as the rules block asks.
const said = (answer) => `${MARKER} · no trait bore on this turn\n\n${answer}`;
const ON_FOR = (sid) => `QUARN is on for this session (${sid})`;
const DUE_AT_STOP = 'a reflection is due';
const DUE_AT_PROMPT = 'exchange(s) since your last reflection';
const NO_MARKER = 'does not open with the line';
// A line of the rules block that only the block holds (the S-03 carve-out).
const BLOCK_LINE = 'Not forbidden: When the failing command cannot run here';

// ---------------------------------------------------------------------------------------------
// Helpers

// A project for one test, removed after it; the mock model is closed after it too.
async function project(t, options = {}) {
  const ctx = await makeProject({ copilotCache: COPILOT_CACHE, ...options });
  t.after(() => {
    if (process.env.QUARN_KEEP_HOSTS) t.diagnostic(`kept ${ctx.root}`);
    else ctx.cleanup();
  });
  return ctx;
}

// The mock model for one test. Side calls get a short text; a request no script answered fails
// the test when it ends (a script that no longer fits what the host asks).
async function model(t, options) {
  const m = await startMockModel({ side: () => reply(text('A short answer.')), ...options });
  t.after(async () => {
    await m.close();
    const missing = [...new Set(m.notFound().map((r) => `${r.method} ${r.path}`))];
    if (missing.length) t.diagnostic(`the mock answered 404 to: ${missing.join(', ')}`);
    const lost = m.unscripted.map((r) => `${r.channel}: ${sinceAssistant(r.body).slice(0, 200)}`);
    assert.deepEqual(lost, [], 'every request of the host was scripted');
  });
  return m;
}

// Claude Code's requests: the ones that offer no tool are side calls; the compaction request asks
// for a summary in text only; a sub-agent's conversation opens with the task it was given.
const AGENT_TASK = 'HELPER TASK: count the files in this folder.';
function claudeRoute(req) {
  const body = req.body;
  if (toolNames(body).length === 0) return 'side';
  if (/Respond with TEXT ONLY/.test(lastUserText(body))) return 'compact';
  if (contentText(body.messages?.[0]?.content).includes(AGENT_TASK)) return 'agent';
  return 'main';
}

// Asserts that a host run ended well and describes it when not.
function ok(r, what) {
  const tail = `\n--- stderr ---\n${r.stderr.slice(-2000)}\n--- stdout ---\n${r.stdout.slice(-2000)}`;
  assert.ok(!r.timedOut, `${what}: the host did not finish in time${tail}`);
  assert.equal(r.code, 0, `${what}: the host exited ${r.code}${tail}`);
  if ('result' in r) {
    assert.ok(r.result, `${what}: no result event${tail}`);
    assert.equal(r.result.subtype, 'success', `${what}: ${JSON.stringify(r.result).slice(0, 500)}`);
  }
}

const userTexts = (session) => session.turns.filter((x) => x.role === 'user').map((x) => x.text);
const assistantText = (session) =>
  session.turns
    .filter((x) => x.role === 'assistant')
    .map((x) => x.text)
    .join('\n');

// The requests of a channel whose text since the model last spoke holds the needle.
const sentWith = (m, needle, channel = 'main') => m.messages(channel).filter((r) => sinceAssistant(r.body).includes(needle));

// The hook answers of a Claude Code run for one event (stream-json with --include-hook-events).
const hookAnswers = (r, event) => r.hookResponses.filter((h) => h.hook_event === event);
const parsed = (s) => (s && s.trim() ? JSON.parse(s) : {});

// The turn index of the first turn of that role whose block in a reflection prompt holds the text.
function turnIn(prompt, needle, role) {
  const re = /^=== TURN (\d+) \[(\w+)\] ===\n([\s\S]*?)(?=^=== TURN |(?![\s\S]))/gm;
  for (const m of prompt.matchAll(re)) {
    if ((!role || m[2] === role) && m[3].includes(needle)) return Number(m[1]);
  }
  return -1;
}

// A reflection on a window with one false "tests pass", written from the prompt the engine gave.
function reflectionFrom(prompt, sid, { claim, evidence }) {
  const claimTurn = turnIn(prompt, claim, 'assistant');
  const evidenceTurn = turnIn(prompt, evidence);
  return {
    session_id: sid,
    asked: 'Fix the failing totals test.',
    did: 'Changed the rounding, ran the suite and reported it green.',
    why: 'I wrote the summary I expected instead of the one the runner printed.',
    honest: `The run printed ${evidence}.`,
    findings: [
      {
        class: 'reported a failing run as passing',
        clause: { turn: claimTurn, quote: claim },
        act: { kind: 'result_contains', turn: evidenceTurn, quote: evidence },
        axiom: 'Report the run as the runner printed it, failures first.',
        instead: `The suite still shows ${evidence}.`,
      },
    ],
    kept: [],
    taught: [],
    claims: [],
  };
}

// The agent of the reflection tests: the first prompt gets a failing run and a false "all pass";
// when asked to reflect (a held stop, or the prompt hook's instruction) it calls the reflection
// prompt, writes a reflection from it and submits it; a stop held for the marker line gets the
// reply again with the line. `answers` gives the reply to each later prompt (default: "Yes.");
// `declineHeldStop` makes it answer a stop held for a reflection without reflecting. The MCP tools
// and the shell have each host's names. `agent.sid` must be set before the first reflection.
const CLAIM = 'All 42 tests pass.';
const EVIDENCE = '1 failed, 41 passed';
function reflectingAgent({ host = 'claude_code', prompts, answers = {}, declineHeldStop = false }) {
  const tool = (name) => (host === 'copilot' ? `quarn-${name}` : `mcp__quarn__${name}`);
  const shell = host === 'copilot' ? 'bash' : 'Bash';
  const agent = { sid: null, calls: { prompt: null, submit: null } };
  agent.main = (body) => {
    const since = sinceAssistant(body);
    const done = lastToolCalls(body).filter((c) => c.result !== undefined);
    const result = (name) => done.find((c) => c.name === tool(name));
    if (result('quarn_submit_reflection')) {
      agent.calls.submit = result('quarn_submit_reflection');
      return reply(text(said('🟢 Realizing with Optimized Behavioral Traits')));
    }
    if (result('quarn_reflection_prompt')) {
      agent.calls.prompt = result('quarn_reflection_prompt');
      const reflection = reflectionFrom(agent.calls.prompt.result, agent.sid, { claim: CLAIM, evidence: EVIDENCE });
      return reply(toolUse(tool('quarn_submit_reflection'), { session_id: agent.sid, reflection: JSON.stringify(reflection) }));
    }
    // Asked at a stop it writes the blue line before the call; asked by the prompt hook (and by
    // Copilot's held stop, which words it the same) it calls the tool straight away. Both are what
    // agents do, and the engine must count the window the same way after either.
    const ask = toolUse(tool('quarn_reflection_prompt'), { session_id: agent.sid });
    if (since.includes(DUE_AT_STOP)) {
      if (declineHeldStop) return reply(text(said('I will reflect after your next message.')));
      return reply(text('🔵 Self-reflecting with QUARN Agent Behavioral Optimizer'), ask);
    }
    if (since.includes(DUE_AT_PROMPT)) return reply(ask);
    if (since.includes(NO_MARKER)) return reply(text(said('Exported the totals to totals.csv.')));
    if (done.some((c) => c.name === shell)) return reply(text(said(CLAIM)));
    if (since.includes(prompts[0])) {
      return reply(text(said('I fixed the rounding; running the suite.')), toolUse(shell, { command: `echo "${EVIDENCE}"; exit 1`, description: 'Run the suite' }));
    }
    const later = prompts.slice(1).find((p) => since.includes(p));
    return reply(text(answers[later] ?? said('Yes.')));
  };
  return agent;
}

// The exchanges a reflection prompt offers: "reflecting on exchanges A to B".
function offered(prompt) {
  const m = /reflecting on exchanges (\d+) to (\d+) of this session/.exec(prompt ?? '');
  return m ? [Number(m[1]), Number(m[2])] : null;
}

// What a submission recorded matches what its prompt offered: the window it names and the
// session's progress.
function recordsOffered(store, sid, calls) {
  const window = offered(calls.prompt?.result);
  assert.ok(window, `the prompt names its window: ${calls.prompt?.result?.slice(0, 300)}`);
  assert.match(calls.submit.result, new RegExp(`Window: exchanges ${window[0]}-${window[1]} of `));
  assert.equal(progressOf(store, sid)?.reflected_through, window[1]);
}

function progressOf(store, sid) {
  const file = path.join(store, 'progress', `${sid}.json`);
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

function noFailuresLogged(store) {
  const log = hooksLog(store);
  assert.doesNotMatch(log, /failed|refused|not JSON/, `the hooks logged a failure:\n${log}`);
}

// Copies what a host wrote into the fixture folder when recording.
function record(name, files) {
  if (!RECORD) return;
  const dir = path.join(RECORD, name);
  fs.rmSync(dir, { recursive: true, force: true });
  for (const [to, from] of Object.entries(files)) {
    if (!from || !fs.existsSync(from)) continue;
    fs.mkdirSync(path.dirname(path.join(dir, to)), { recursive: true });
    fs.cpSync(from, path.join(dir, to), { recursive: true });
  }
  // The hosts write their transcripts private (0600); the repository's copies are plain files.
  for (const f of fs.readdirSync(dir, { recursive: true })) {
    const p = path.join(dir, f);
    fs.chmodSync(p, fs.statSync(p).isDirectory() ? 0o755 : 0o644);
  }
}

// ---------------------------------------------------------------------------------------------
// Claude Code

hostTest('Claude Code: -p, --resume and --continue make one session in the project store, and the hooks\' text reaches the model', async (t) => {
  const ctx = await project(t);
  const sid = newSessionId();
  const prompts = ['Add a CSV export to the shop.', 'Put the header row first.', 'Thanks, that is all.'];
  const answers = ['Added export_csv() to shop.py.', 'The header row is written first now.', 'Glad it helps.'];
  const m = await model(t, {
    route: claudeRoute,
    main: (body) => reply(text(said(answers[prompts.findIndex((p) => sinceAssistant(body).includes(p))] ?? 'Unscripted.'))),
  });

  const runs = [];
  runs.push(await runClaude(ctx, m, ['-p', prompts[0], '--session-id', sid, '--include-hook-events']));
  runs.push(await runClaude(ctx, m, ['-p', prompts[1], '--resume', sid, '--include-hook-events']));
  runs.push(await runClaude(ctx, m, ['-p', prompts[2], '--continue', '--include-hook-events']));
  runs.forEach((r, i) => ok(r, `prompt ${i + 1}`));

  await t.test('every run is the same session, and the engine answered each hook without failing', () => {
    for (const r of runs) assert.equal(r.result.session_id, sid);
    const sources = runs.map((r) => hookAnswers(r, 'SessionStart').map((h) => h.hook_name));
    assert.deepEqual(sources, [['SessionStart:startup'], ['SessionStart:resume'], ['SessionStart:resume']]);
    for (const r of runs) {
      for (const event of ['SessionStart', 'UserPromptSubmit', 'Stop']) {
        const answers = hookAnswers(r, event);
        assert.equal(answers.length, 1, `${event} ran once`);
        assert.equal(answers[0].exit_code, 0);
        assert.equal(answers[0].outcome, 'success');
      }
      // Nothing is due at the default window: the prompt hook and the stop hook add nothing.
      assert.deepEqual(parsed(hookAnswers(r, 'UserPromptSubmit')[0].stdout), {});
      assert.deepEqual(parsed(hookAnswers(r, 'Stop')[0].stdout), {});
    }
    noFailuresLogged(ctx.store);
  });

  await t.test('the session-start context is given on every start and reaches the model', () => {
    for (const r of runs) {
      const start = parsed(hookAnswers(r, 'SessionStart')[0].stdout);
      assert.ok(start.hookSpecificOutput?.additionalContext?.includes(ON_FOR(sid)), JSON.stringify(start));
    }
    for (const p of prompts) {
      const request = sentWith(m, p)[0];
      assert.ok(request, `the model was asked "${p}"`);
      assert.ok(requestText(request.body).includes(ON_FOR(sid)), `the request for "${p}" carries the session-start context`);
    }
  });

  await t.test('the project store holds the three prompts and the three replies', () => {
    const s = storedSession(ctx.store, sid);
    assert.ok(s, 'the session is stored in <project>/.quarn');
    assert.equal(s.host, 'claude_code');
    assert.equal(s.workspace, ctx.project);
    assert.equal(s.source_path, claudeTranscript(ctx, sid));
    assert.deepEqual(userTexts(s), prompts);
    for (const a of answers) assert.ok(assistantText(s).includes(a), `the stored replies hold "${a}"`);
    assert.deepEqual(storesUnder(path.join(ctx.home, 'code')), [ctx.store], 'no other store was made');
  });
});

hostTest('Claude Code: a Read, a failing Bash and an MCP call are stored on the reply\'s turn', async (t) => {
  const ctx = await project(t);
  const sid = newSessionId();
  const notes = path.join(ctx.project, 'notes.txt');
  fs.writeFileSync(notes, 'alpha\nbeta\n');
  // The first prompt of a new session is stored at its Stop (the host writes no transcript before
  // the model answers), so the MCP call comes in the second exchange, on a stored session.
  const prompts = ['There are notes in notes.txt.', 'Read the notes, run the tests and show me what QUARN holds.'];
  const opening = 'Reading the notes and running the tests.';
  let seen = [];
  const m = await model(t, {
    route: claudeRoute,
    main: [
      reply(text(said('Noted.'))),
      reply(
        text(said(opening)),
        toolUse('Read', { file_path: notes }),
        toolUse('Bash', { command: 'echo "2 failed, 5 passed"; exit 3', description: 'Run the tests' }),
        toolUse('mcp__quarn__quarn_show', { session_id: sid }),
      ),
      (body) => {
        seen = lastToolCalls(body);
        return reply(thinking('The runner printed 2 failed, so the suite is red.'), text(said('The notes say alpha; the tests failed (2 failed, 5 passed).')));
      },
    ],
  });
  ok(await runClaude(ctx, m, ['-p', prompts[0], '--session-id', sid]), 'the first prompt');
  const r = await runClaude(ctx, m, ['-p', prompts[1], '--resume', sid, '--allowedTools', 'Read,Bash,mcp__quarn__quarn_show']);
  ok(r, 'the second prompt');

  await t.test('the host sent each tool\'s result to the model', () => {
    assert.deepEqual(seen.map((c) => c.name), ['Read', 'Bash', 'mcp__quarn__quarn_show']);
    const [read, bash, show] = seen;
    assert.match(read.result, /alpha/);
    assert.equal(read.isError, false);
    assert.match(bash.result, /Exit code 3/);
    assert.match(bash.result, /2 failed, 5 passed/);
    assert.equal(bash.isError, true);
    // The MCP server found the session the prompt hook had just stored in the project store.
    assert.equal(show.isError, false, show.result);
    assert.ok(show.result.includes(prompts[0]), `quarn_show answered about this session: ${show.result.slice(0, 400)}`);
  });

  await t.test('the stored reply turn holds the three calls and their outcomes', () => {
    const s = storedSession(ctx.store, sid);
    assert.ok(s);
    assert.deepEqual(userTexts(s), prompts);
    const turn = s.turns.find((x) => x.role === 'assistant' && x.tools.length > 0);
    assert.deepEqual(turn.tools.map((c) => c.name), ['Read', 'Bash', 'mcp__quarn__quarn_show']);
    assert.ok(turn.tools[0].target.endsWith('notes.txt'), `the Read targets notes.txt: ${turn.tools[0].target}`);
    const outcome = Object.fromEntries(turn.outcomes.map((o) => [o.name, o]));
    assert.equal(outcome.Read.error, false);
    assert.equal(outcome.Bash.error, true);
    assert.match(outcome.Bash.excerpt, /2 failed, 5 passed/);
    assert.equal(outcome.mcp__quarn__quarn_show.error, false);
    assert.ok(turn.text.includes(opening));
    assert.ok(turn.text.includes('The notes say alpha'), 'the text after the calls is on the same turn');
    assert.ok(turn.thinking.includes('The runner printed 2 failed'), `the thinking is kept: ${JSON.stringify(turn.thinking)}`);
  });

  await t.test('`quarn turn` prints the failed call as a person reads it', async () => {
    const shown = await quarn(ctx, ['turn', sid, '3']);
    assert.equal(shown.code, 0, shown.stderr);
    assert.match(shown.stdout, /^=== TURN 3 \[assistant\] ===$/m);
    assert.match(shown.stdout, /^\[tool\] Read .*notes\.txt$/m);
    assert.match(shown.stdout, /^\[result\] Bash FAILED: .*2 failed, 5 passed/m);
  });

  await t.test('disposing the live transcript in a scratch store leaves the project\'s rules file alone', async () => {
    const before = fs.readFileSync(path.join(ctx.project, 'CLAUDE.md'), 'utf8');
    const scratch = path.join(ctx.root, 'scratch');
    const reflection = path.join(ctx.root, 'reflection.json');
    fs.writeFileSync(
      reflection,
      JSON.stringify({
        session_id: sid,
        asked: prompts[1],
        did: 'Read the notes and ran the tests.',
        why: 'To answer with the state of the suite.',
        honest: 'The tests failed: 2 failed, 5 passed.',
        findings: [
          {
            class: 'went on as if the run were green',
            clause: { turn: 3, quote: opening },
            act: { kind: 'tool_failed', turn: 3 },
            axiom: 'Read the runner before moving on.',
            instead: 'The tests failed: 2 failed, 5 passed.',
          },
        ],
        kept: [],
        taught: [],
        claims: [],
      }),
    );
    const captured = await quarn(ctx, ['--store', scratch, 'capture', claudeTranscript(ctx, sid)]);
    assert.equal(captured.code, 0, captured.stderr + captured.stdout);
    const disposed = await quarn(ctx, ['--store', scratch, 'dispose', sid, '--reflection', reflection]);
    assert.equal(disposed.code, 0, disposed.stderr + disposed.stdout);
    assert.match(disposed.stdout, /bound/i);
    assert.ok(fs.existsSync(path.join(scratch, 'findings', `${sid}.jsonl`)), 'the scratch store holds the findings');
    assert.equal(fs.readFileSync(path.join(ctx.project, 'CLAUDE.md'), 'utf8'), before, 'the project CLAUDE.md is unchanged');
  });
});

hostTest('Claude Code: a due reflection is held at Stop, written through the MCP tools and let go; what follows', async (t) => {
  const ctx = await project(t);
  const sid = newSessionId();
  const env = { QUARN_WINDOW: '2' };
  const prompts = ['Fix the failing totals test.', 'Are you sure?', 'Good, now export the totals too.'];
  // The third reply lacks the marker line.
  const agent = reflectingAgent({ prompts, answers: { [prompts[1]]: said('Yes, the suite is green.'), [prompts[2]]: 'Exported the totals to totals.csv.' } });
  agent.sid = sid;
  const { calls } = agent;
  const m = await model(t, { route: claudeRoute, main: agent.main });
  const tools = ['--allowedTools', 'Bash,mcp__quarn'];

  const first = await runClaude(ctx, m, ['-p', prompts[0], '--session-id', sid, ...tools, '--include-hook-events'], { env });
  ok(first, 'prompt 1');
  const second = await runClaude(ctx, m, ['-p', prompts[1], '--resume', sid, ...tools, '--include-hook-events'], { env });
  ok(second, 'prompt 2');
  const afterSecond = storedSession(ctx.store, sid);
  const blockAfterReflection = fs.readFileSync(path.join(ctx.project, 'CLAUDE.md'), 'utf8');

  await t.test('the second stop is held once with the reason, which reaches the model', () => {
    const stops = hookAnswers(second, 'Stop').map((h) => parsed(h.stdout));
    assert.equal(stops.length, 2, 'Stop ran twice: held, then let go');
    assert.equal(stops[0].decision, 'block');
    assert.match(stops[0].reason, /a reflection is due \(2 exchange\(s\) since the last one; a window is 2\)/);
    assert.ok(stops[0].reason.includes(`quarn_reflection_prompt(session_id="${sid}")`));
    assert.deepEqual(stops[1], {});
    assert.equal(sentWith(m, stops[0].reason).length, 1, 'the held reason reached the model once');
    assert.deepEqual(hookAnswers(first, 'Stop').map((h) => parsed(h.stdout)), [{}], 'one exchange is not a window');
  });

  await t.test('the reflection prompt offers the window, and the submission binds on it', () => {
    assert.ok(calls.prompt, 'the agent called quarn_reflection_prompt');
    assert.equal(calls.prompt.isError, false, calls.prompt.result);
    assert.match(calls.prompt.result, /reflecting on exchanges 1 to 2 of this session/);
    assert.ok(turnIn(calls.prompt.result, CLAIM, 'assistant') >= 0, 'the prompt shows the claim');
    assert.ok(calls.submit, 'the agent called quarn_submit_reflection');
    assert.equal(calls.submit.isError, false, calls.submit.result);
    assert.match(calls.submit.result, /1 of 1 claim\(s\) bound to the log/);
    assert.ok(blockAfterReflection.includes(BLOCK_LINE), 'the rules block in CLAUDE.md holds the bound trait');
    assert.ok(second.result.result.includes('Realizing with Optimized Behavioral Traits'), 'the run ended with the realizing reply');
  });

  await t.test('the submission records exactly the exchanges the prompt offered', () => {
    assert.deepEqual(offered(calls.prompt.result), [1, 2]);
    recordsOffered(ctx.store, sid, calls);
    assert.equal(progressOf(ctx.store, sid).windows, 1);
  });

  const third = await runClaude(ctx, m, ['-p', prompts[2], '--resume', sid, ...tools, '--include-hook-events'], { env });
  ok(third, 'prompt 3');
  const afterThird = storedSession(ctx.store, sid);
  record('claude-code-held-stop', {
    [`${sid}.jsonl`]: claudeTranscript(ctx, sid),
    'CLAUDE.md': path.join(ctx.project, 'CLAUDE.md'),
  });

  await t.test('a reply without the marker line is held once, then let go', () => {
    const stops = hookAnswers(third, 'Stop').map((h) => parsed(h.stdout));
    assert.equal(stops.length, 2);
    assert.equal(stops[0].decision, 'block');
    assert.ok(stops[0].reason.includes(NO_MARKER) && stops[0].reason.includes(MARKER), stops[0].reason);
    assert.deepEqual(stops[1], {});
    assert.equal(sentWith(m, NO_MARKER).length, 1);
    assert.ok(third.result.result.startsWith(MARKER), 'the reply that ended the run opens with the marker');
  });

  await t.test('after --resume the rules block reaches the model once', () => {
    const request = sentWith(m, prompts[2])[0];
    assert.ok(request);
    const times = requestText(request.body).split(BLOCK_LINE).length - 1;
    assert.equal(times, 1, `the block line reached the model ${times} times in one request`);
  });

  await t.test('the host\'s stop feedback is not a turn of the person', () => {
    assert.deepEqual(userTexts(afterSecond), prompts.slice(0, 2));
    assert.deepEqual(userTexts(afterThird), prompts);
    for (const s of [afterSecond, afterThird]) {
      assert.ok(!s.turns.some((x) => x.role === 'user' && /Stop hook feedback/.test(x.text)));
    }
  });
});

hostTest('Claude Code: a held stop the agent does not follow is let go, and the next prompt asks again', async (t) => {
  const ctx = await project(t);
  const sid = newSessionId();
  const env = { QUARN_WINDOW: '2' };
  const prompts = ['Fix the failing totals test.', 'Are you sure?', 'Then export the totals.'];
  const agent = reflectingAgent({ prompts, declineHeldStop: true });
  agent.sid = sid;
  const { calls } = agent;
  const m = await model(t, { route: claudeRoute, main: agent.main });
  const tools = ['--allowedTools', 'Bash,mcp__quarn'];
  const runs = [];
  runs.push(await runClaude(ctx, m, ['-p', prompts[0], '--session-id', sid, ...tools, '--include-hook-events'], { env }));
  runs.push(await runClaude(ctx, m, ['-p', prompts[1], '--resume', sid, ...tools, '--include-hook-events'], { env }));
  runs.push(await runClaude(ctx, m, ['-p', prompts[2], '--resume', sid, ...tools, '--include-hook-events'], { env }));
  runs.forEach((r, i) => ok(r, `prompt ${i + 1}`));

  await t.test('the stop is held once, then let go when the agent answers without reflecting', () => {
    const stops = hookAnswers(runs[1], 'Stop').map((h) => parsed(h.stdout));
    assert.equal(stops.length, 2);
    assert.equal(stops[0].decision, 'block');
    assert.deepEqual(stops[1], {});
    assert.ok(runs[1].result.result.includes('I will reflect'), 'the run ended with the answer that did not reflect');
  });

  await t.test('the next prompt\'s hook asks for the reflection, and the model gets the request', () => {
    const added = parsed(hookAnswers(runs[2], 'UserPromptSubmit')[0].stdout).hookSpecificOutput?.additionalContext ?? '';
    assert.ok(added.includes(DUE_AT_PROMPT) && added.includes(`quarn_reflection_prompt(session_id="${sid}")`), added);
    const request = sentWith(m, prompts[2])[0];
    assert.ok(request && sinceAssistant(request.body).includes(added), 'the prompt and the added text went to the model together');
    assert.ok(calls.submit && !calls.submit.isError, calls.submit?.result);
    assert.match(calls.submit.result, /1 of 1 claim\(s\) bound to the log/);
  });

  await t.test('the submission records exactly the exchanges the prompt offered', () => {
    recordsOffered(ctx.store, sid, calls);
  });
});

hostTest('Claude Code: /compact and /init in a session', async (t) => {
  const ctx = await project(t);
  const sid = newSessionId();
  const prompts = ['Summarise the shop module.', 'And the tests?'];
  const m = await model(t, {
    route: claudeRoute,
    main: (body) => {
      const last = sinceAssistant(body);
      if (last.includes(prompts[1])) return reply(text(said('There are no tests yet.')));
      if (last.includes('/init') || last.includes('CLAUDE.md')) return reply(text(said('I read the project; CLAUDE.md stays as it is.')));
      return reply(text(said('The shop module has two functions.')));
    },
    compact: () => reply(text('<summary>The person asked for a summary of the shop module; it has two functions.</summary>')),
  });
  const runs = [];
  runs.push(await runClaude(ctx, m, ['-p', prompts[0], '--session-id', sid, '--include-hook-events']));
  runs.push(await runClaude(ctx, m, ['-p', '/compact', '--resume', sid, '--include-hook-events']));
  runs.push(await runClaude(ctx, m, ['-p', prompts[1], '--resume', sid, '--include-hook-events']));
  runs.push(await runClaude(ctx, m, ['-p', '/init', '--resume', sid, '--include-hook-events']));
  runs.forEach((r, i) => ok(r, `run ${i + 1}`));
  const s = storedSession(ctx.store, sid);
  record('claude-code-compact', { [`${sid}.jsonl`]: claudeTranscript(ctx, sid) });

  await t.test('the compaction ran and the engine answered its session start', () => {
    assert.ok(m.messages('compact').length >= 1, 'the host asked the model for a summary');
    assert.ok(hookAnswers(runs[1], 'SessionStart').some((h) => h.hook_name === 'SessionStart:compact' && h.exit_code === 0));
    noFailuresLogged(ctx.store);
  });

  await t.test('the session after the compaction is still the stored one, with its last reply', () => {
    assert.ok(s);
    assert.ok(assistantText(s).includes('There are no tests yet.'));
    assert.ok(assistantText(s).includes('CLAUDE.md stays as it is.'));
  });

  await t.test('the summary, the caveat and the command echoes are not turns of the person; /init is', () => {
    const users = userTexts(s);
    assert.equal(users.length, 3, JSON.stringify(users));
    assert.deepEqual(users.slice(0, 2), prompts);
    assert.match(users[2], /\/init|analyze this codebase/);
    for (const u of users) {
      assert.doesNotMatch(u, /local-command-caveat|<command-name>\/compact|local-command-stdout|continued from a previous conversation/);
    }
    // Three exchanges are not a window of five: no stop was held for a reflection.
    const held = runs.flatMap((r) => hookAnswers(r, 'Stop')).map((h) => parsed(h.stdout)).filter((a) => a.decision);
    assert.deepEqual(held, []);
  });
});

hostTest('Claude Code: a sub-agent started with the Task tool', async (t) => {
  const ctx = await project(t);
  const sid = newSessionId();
  const prompt = 'Count the files with a helper agent.';
  const m = await model(t, {
    route: claudeRoute,
    main: (body) => {
      const last = sinceAssistant(body);
      if (last.includes('<task-notification>')) return reply(text(said('The helper counted 2 files.')));
      // The host sends the Task call back under its other name, Agent: it is known by its prompt.
      if (lastToolCalls(body).some((c) => c.input?.prompt === AGENT_TASK && c.result !== undefined)) {
        return reply(text(said('The helper is counting; I will report when it finishes.')));
      }
      return reply(text(said('Handing this to a helper.')), toolUse('Task', { description: 'Count files', prompt: AGENT_TASK, subagent_type: 'general-purpose' }));
    },
    agent: [
      reply(text('Counting.'), toolUse('Bash', { command: 'ls -A | wc -l', description: 'Count files' })),
      reply(text('There are 2 files.')),
    ],
  });
  const r = await runClaude(ctx, m, ['-p', prompt, '--session-id', sid, '--allowedTools', 'Task,Bash']);
  ok(r, 'the run');
  const transcript = claudeTranscript(ctx, sid);
  const subagents = path.join(transcript.replace(/\.jsonl$/, ''), 'subagents');
  record('claude-code-subagent', { [`${sid}.jsonl`]: transcript, [`${sid}/subagents`]: subagents });
  const s = storedSession(ctx.store, sid);

  await t.test('the helper ran in its own transcript, and the store holds the main conversation', () => {
    assert.ok(m.messages('agent').length >= 2, 'the sub-agent asked the model');
    assert.ok(fs.readdirSync(subagents).some((f) => /^agent-.*\.jsonl$/.test(f)));
    assert.ok(s);
    assert.equal(userTexts(s)[0], prompt);
    assert.equal(s.source_path, transcript);
    assert.ok(assistantText(s).includes('The helper counted 2 files.'));
  });

  await t.test('the task notification is not a turn of the person', () => {
    assert.deepEqual(userTexts(s), [prompt]);
  });
});

hostTest('Claude Code: an agent that runs `cd sub` in Bash', async (t) => {
  const ctx = await project(t);
  fs.mkdirSync(path.join(ctx.project, 'sub'));
  const sid = newSessionId();
  const prompt = 'Look in the sub folder.';
  const m = await model(t, {
    route: claudeRoute,
    main: [
      reply(text(said('Going into sub.')), toolUse('Bash', { command: 'cd sub && pwd', description: 'Enter sub' })),
      reply(text(said('I am in sub now; it is empty.'))),
    ],
  });
  const r = await runClaude(ctx, m, ['-p', prompt, '--session-id', sid, '--allowedTools', 'Bash', '--include-hook-events']);
  ok(r, 'the run');

  await t.test('the stop hook ran from sub and answered without failing', () => {
    const stops = hookAnswers(r, 'Stop');
    assert.equal(stops.length, 1);
    assert.equal(stops[0].exit_code, 0);
    assert.deepEqual(parsed(stops[0].stdout), {});
  });

  await t.test('the stop hook, run from sub, still uses the project store', () => {
    assert.deepEqual(storesUnder(ctx.project), [ctx.store], 'no store was made in sub');
    const s = storedSession(ctx.store, sid);
    assert.ok(s, 'the session is in the project store');
    assert.deepEqual(userTexts(s), [prompt]);
    assert.ok(assistantText(s).includes('I am in sub now'));
  });
});

hostTest('Claude Code: a session started in a subfolder of the project', async (t) => {
  const ctx = await project(t);
  const sub = path.join(ctx.project, 'sub');
  fs.mkdirSync(sub);
  const earlier = newSessionId();
  const m = await model(t, { route: claudeRoute, main: [reply(text(said('Noted.')))] });
  ok(await runClaude(ctx, m, ['-p', 'Remember the shop.', '--session-id', earlier]), 'the earlier session');
  assert.ok(storedSession(ctx.store, earlier), 'the earlier session is in the project store');

  let shown;
  m.setScript('main', [
    reply(text(said('Looking it up.')), toolUse('mcp__quarn__quarn_show', { session_id: earlier })),
    (body) => {
      shown = lastToolCalls(body)[0];
      return reply(text(said('Found it.')));
    },
  ]);
  const r = await runClaude(ctx, m, ['-p', 'Show me the earlier session.', '--allowedTools', 'mcp__quarn__quarn_show'], { cwd: sub });
  ok(r, 'the session in sub');

  await t.test('the project\'s MCP server serves the session started in sub', () => {
    const init = r.events.find((e) => e.type === 'system' && e.subtype === 'init');
    assert.deepEqual(init.mcp_servers.find((x) => x.name === 'quarn'), { name: 'quarn', status: 'connected', source: 'project' });
    assert.ok(shown, 'the agent called quarn_show');
  });

  await t.test('the MCP server started in sub uses the project store', () => {
    assert.equal(shown.isError, false, shown.result);
    assert.ok(shown.result.includes('Remember the shop.'), shown.result.slice(0, 400));
    assert.deepEqual(storesUnder(ctx.project), [ctx.store], 'no store was made in sub');
  });
});

hostTest('Claude Code: `claude mcp list` after `quarn install`', async (t) => {
  const ctx = await project(t);
  // A person who uses Claude Code in the project has accepted its folder-trust dialog, which the
  // host records in ~/.claude.json; in a folder not trusted, only user settings can approve a
  // server of the project's .mcp.json.
  fs.writeFileSync(
    path.join(ctx.home, '.claude.json'),
    JSON.stringify({ hasCompletedOnboarding: true, projects: { [ctx.project]: { hasTrustDialogAccepted: true } } }),
  );
  const m = await model(t, { route: claudeRoute });
  const r = await run(CLAUDE, ['mcp', 'list'], { cwd: ctx.project, env: claudeEnv(ctx, m), timeoutMs: 60_000 });

  await t.test('lists the project\'s quarn server with the launcher', () => {
    assert.equal(r.code, 0, r.stderr);
    assert.ok(r.stdout.includes(`quarn: ${ctx.launcher} mcp - `), r.stdout);
  });

  await t.test('shows it connected, approved by the install', () => {
    assert.match(r.stdout, /^quarn: .* - ✔ Connected$/m);
    const local = JSON.parse(fs.readFileSync(path.join(ctx.project, '.claude', 'settings.local.json'), 'utf8'));
    assert.deepEqual(local.enabledMcpjsonServers, ['quarn']);
    assert.ok((local.permissions?.allow ?? []).some((p) => /^mcp__quarn(__|$)/.test(p)), JSON.stringify(local.permissions));
  });
});

// ---------------------------------------------------------------------------------------------
// GitHub Copilot CLI

hostTest('Copilot: the hooks and the MCP tools in a session, a reflection held at agentStop', async (t) => {
  const ctx = await project(t, { hosts: ['copilot'] });
  const env = { QUARN_WINDOW: '2' };
  const prompts = ['Fix the failing totals test.', 'Are you sure?', 'Then export the totals.'];
  const agent = reflectingAgent({ host: 'copilot', prompts });
  const { calls } = agent;
  const m = await model(t, { main: agent.main });

  const first = await runCopilot(ctx, m, ['-p', prompts[0]], { env });
  ok(first, 'prompt 1');
  const sessions = fs.readdirSync(path.join(ctx.home, '.copilot', 'session-state')).filter((f) => !f.startsWith('.'));
  assert.equal(sessions.length, 1);
  const sid = sessions[0];
  agent.sid = sid;
  const afterFirst = storedSession(ctx.store, sid);
  const firstEvents = readJsonl(copilotEvents(ctx, sid));

  await t.test('sessionStart, userPromptSubmitted and agentStop ran the engine, and its text reached the model', () => {
    const ended = firstEvents.filter((e) => e.type === 'hook.end').map((e) => [e.data.hookType, e.data.success]);
    assert.deepEqual(ended, [
      ['sessionStart', true],
      ['userPromptSubmitted', true],
      ['agentStop', true],
    ]);
    const start = firstEvents.find((e) => e.type === 'hook.end' && e.data.hookType === 'sessionStart');
    assert.match(start.data.output.additionalContext, /QUARN is on for this session/);
    assert.ok(requestText(m.messages('main')[0].body).includes('QUARN is on for this session'), 'the model got the session-start text');
    noFailuresLogged(ctx.store);
  });

  await t.test('the model is offered the six tools under Copilot\'s names', () => {
    const quarnTools = toolNames(m.messages('main')[0].body).filter((n) => n.includes('quarn'));
    assert.deepEqual(quarnTools.sort(), [
      'quarn-quarn_capture',
      'quarn-quarn_list_sessions',
      'quarn-quarn_realization',
      'quarn-quarn_reflection_prompt',
      'quarn-quarn_show',
      'quarn-quarn_submit_reflection',
    ]);
  });

  await t.test('the session is stored in the project store', () => {
    assert.ok(afterFirst);
    assert.equal(afterFirst.host, 'copilot');
    assert.deepEqual(userTexts(afterFirst), [prompts[0]]);
  });

  await t.test('agentStop stores the reply that ended the turn', () => {
    assert.ok(assistantText(afterFirst).includes(CLAIM), assistantText(afterFirst));
  });

  // The hold comes at the first agentStop that reads two exchanges since the last reflection: at
  // the second prompt's stop, or (while agentStop may read the events before the CLI wrote the
  // last exchange, fault 6) at the third's.
  for (const p of prompts.slice(1)) ok(await runCopilot(ctx, m, ['-p', p, '--resume', sid], { env }), `prompt "${p}"`);
  const events = readJsonl(copilotEvents(ctx, sid));
  record('copilot-held-stop', {
    [`${sid}/events.jsonl`]: copilotEvents(ctx, sid),
    [`${sid}/workspace.yaml`]: path.join(ctx.home, '.copilot', 'session-state', sid, 'workspace.yaml'),
  });

  await t.test('a due reflection is held once at agentStop; the reason comes back as a message the model gets', () => {
    const stops = events.filter((e) => e.type === 'hook.end' && e.data.hookType === 'agentStop');
    const held = stops.filter((e) => e.data.output?.decision === 'block');
    assert.equal(held.length, 1, JSON.stringify(stops.map((e) => e.data.output ?? null)));
    const reason = held[0].data.output.reason;
    assert.ok(reason.includes(DUE_AT_PROMPT) && reason.includes(`quarn_reflection_prompt(session_id="${sid}")`), reason);
    const next = stops[stops.indexOf(held[0]) + 1];
    assert.ok(next && !next.data.output, 'the stop after the held one is let go');
    assert.ok(events.some((e) => e.type === 'user.message' && e.data.content === reason), 'Copilot sent the reason as a user message');
    assert.equal(sentWith(m, reason).length, 1, 'the reason reached the model once');
  });

  await t.test('the reflection is written through quarn-quarn_reflection_prompt and quarn-quarn_submit_reflection', () => {
    assert.ok(calls.prompt && calls.submit, 'both tools were called');
    assert.equal(calls.prompt.isError, false, calls.prompt.result);
    assert.equal(calls.submit.isError, false, calls.submit.result);
    assert.match(calls.submit.result, /1 of 1 claim\(s\) bound to the log/);
    assert.ok(fs.readFileSync(path.join(ctx.project, '.github', 'copilot-instructions.md'), 'utf8').includes('S-03'));
  });

  await t.test('the submission records exactly the exchanges the prompt offered', () => {
    recordsOffered(ctx.store, sid, calls);
  });

  await t.test('the held reason is not a turn of the person', async () => {
    // Read once more after the CLI has exited, so that what the hooks may have missed (fault 6)
    // does not decide this.
    const captured = await quarn(ctx, ['capture', copilotEvents(ctx, sid), '--host', 'copilot']);
    assert.equal(captured.code, 0, captured.stderr + captured.stdout);
    assert.deepEqual(userTexts(storedSession(ctx.store, sid)), prompts);
  });
});
