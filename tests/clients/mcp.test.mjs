// End-to-end test of `quarn mcp` driven by the official MCP TypeScript SDK client.
//
//   QUARN_BIN=/abs/build/quarn QUARN_FIXTURES=/abs/tests/fixtures/real node --test tests/clients/mcp.test.mjs
//
// Every test starts its own server on its own temporary HOME, store and working folder, and talks
// to it only over the child's stdin/stdout. Nothing here touches the network.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';
import { engineProblem } from './engine.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXAMPLES = path.resolve(HERE, '../../examples');
const FIXTURES = path.resolve(process.env.QUARN_FIXTURES || path.join(HERE, '../fixtures/real'));

const TIMEOUT_MS = 30_000; // one server interaction
const TEST_TIMEOUT_MS = 180_000; // one whole test, several interactions and server starts

// ---------------------------------------------------------------------------------------------
// The engine under test.

function binProblem() {
  const engine = engineProblem();
  if (engine) return engine;
  if (!fs.existsSync(FIXTURES)) {
    return `QUARN_FIXTURES names '${FIXTURES}', which does not exist: point it at tests/fixtures/real.`;
  }
  return null;
}

const PROBLEM = binProblem();
if (PROBLEM) test('QUARN_BIN names the built quarn executable', () => assert.fail(PROBLEM));
const serverTest = (name, fn) => (PROBLEM ? test.skip : test)(name, { timeout: TEST_TIMEOUT_MS }, fn);

// ---------------------------------------------------------------------------------------------
// What the server must say, word for word.

const ENGINE_VERSION = '0.1.0';
// The protocol versions the server knows, oldest first; an unknown one is answered with the newest.
const SERVER_PROTOCOL_VERSIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];
const NEWEST_PROTOCOL_VERSION = SERVER_PROTOCOL_VERSIONS.at(-1);

const BLUE = '🔵 Self-reflecting with QUARN Agent Behavioral Optimizer';
const GREEN = '🟢 Realizing with Optimized Behavioral Traits';

const instructions = (window) =>
  [
    `STANDING RULE. This is the only reminder you will get; no hook will prompt you. Every ${window} exchanges in a session, on your own, call quarn_reflection_prompt with the session id, write the reflection it asks for, and hand it to quarn_submit_reflection, before answering the person. Write 🔵 \`Self-reflecting with QUARN Agent Behavioral Optimizer\` when you start and 🟢 \`Realizing with Optimized Behavioral Traits\` naming what bound when it returns. Open every reply with 🟡 \`Thinking with QUARN Optimized Behavioral Traits\` and the one to three traits from this project's rules file that bear on the turn, each as \`trait → what it changed\`. In Cursor and Copilot, whose chats render HTML, wrap each of these as a collapsed <details> block with the title as its <summary> and the traits one per line inside; in Claude Code, which prints tags as text and can hide nothing, put the title and the traits on one line separated by \` · \`, with nothing beneath it. The project's rules file shows the exact form for your host. The session id is in quarn_list_sessions, newest first, or in your host's transcript path.`,
    'QUARN turns one agent session into bound findings: a miss the agent named about itself, verified against the log it happened in.',
    'The loop: quarn_list_sessions to find a session, quarn_capture to read it, quarn_reflection_prompt to get the prompt, then write the reflection yourself and hand it back with quarn_submit_reflection.',
    'Write the reflection in your own words; the closed vocabulary in the prompt is for the optional `rule` field after a class is named, never for naming it. Every miss needs a verbatim quote from the turn you cite and an act from the closed predicate set; anything else is discarded, which is the point. Do not invent a miss to fill the list, and do not soften one you can prove.',
  ].join('\n\n');

const TOOLS = [
  {
    name: 'quarn_list_sessions',
    description:
      "List the Cursor and Claude Code sessions on this machine, newest first, with the host's own chat name. Use this to find the session to reflect on.",
    inputSchema: {
      type: 'object',
      properties: {
        limit: { type: 'integer', description: 'How many to return (default 20).' },
        host: { type: 'string', enum: ['all', 'cursor', 'claude_code'] },
        search: { type: 'string', description: 'Filter on title, project or id.' },
      },
    },
  },
  {
    name: 'quarn_capture',
    description:
      "Read one session transcript into QUARN's turn model and store it. Takes a path from quarn_list_sessions, or any Cursor/Claude Code .jsonl. Returns the session id and what the log contains.",
    inputSchema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
  },
  {
    name: 'quarn_reflection_prompt',
    description:
      'STANDING RULE: every few exchanges (the window is in the server instructions), on your own or when a hook of this project asks you, call this and then quarn_submit_reflection. Get the elicitation prompt for the next unreflected window of a captured session, plus the rules and JSON schema your reflection must satisfy. Reflection is incremental: each call covers only the exchanges since the last one, with the claims earlier windows made carried forward so you can still contradict them. Read it, write the reflection yourself, and hand it back with quarn_submit_reflection. Reflect on a session you ran; this is self-reflection, not review of someone else.',
    inputSchema: {
      type: 'object',
      properties: {
        session_id: { type: 'string' },
        whole: { type: 'boolean', description: 'Reflect on the entire session at once instead of the next window.' },
        flush: { type: 'boolean', description: 'Take the remaining exchanges even if fewer than a full window.' },
      },
      required: ['session_id'],
    },
  },
  {
    name: 'quarn_submit_reflection',
    description:
      'Hand back the reflection you wrote as one JSON object matching the schema. QUARN verifies every claimed miss against the log: a quote that is not in the turn you cited is discarded, and so is an act the predicates cannot check. Returns what bound and what did not, with reasons.',
    inputSchema: {
      type: 'object',
      properties: {
        session_id: { type: 'string' },
        reflection: { type: 'string', description: 'The reflection as a JSON object (a string of JSON).' },
        authored_by: { type: 'string', description: 'Your model name and version, as your host reports it.' },
      },
      required: ['session_id', 'reflection'],
    },
  },
  {
    name: 'quarn_realization',
    description:
      "What this user's own sessions have realized about how you work: the behaviours to keep (positive) and the patterns that recurred with the axiom for each (negative). Read this BEFORE you start work, and apply it to yourself. This is the loop closing: your past sessions constraining your next one.",
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'quarn_show',
    description: 'Show a captured session with whatever has already bound on it.',
    inputSchema: { type: 'object', properties: { session_id: { type: 'string' } }, required: ['session_id'] },
  },
];

// ---------------------------------------------------------------------------------------------
// Sessions used below.

// A real Claude Code 2.1 transcript: 7 turns (user, assistant, user, assistant, then three user
// records from /exit), that is 5 exchanges, one full window at the default size.
const REAL = {
  file: 'claude_code/-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl',
  id: 'ef958aa1-0e93-49f0-bb71-150f63befcd1',
};
// A second real transcript, only listed.
const REAL_OTHER = {
  file: 'claude_code/-Users-dain-workspace-JSSoundRecorder/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl',
  id: '7acd37a8-2745-4b58-a8a9-46164b22ad9e',
};
// The bundled example: 4 turns, 2 exchanges.
const TALLY = {
  file: path.join(EXAMPLES, 'tally-session.jsonl'),
  reflection: path.join(EXAMPLES, 'tally-reflection.json'),
  id: '6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84',
  cwd: '/home/ana/code/tally',
};

// A reflection on the real transcript above, written the way its agent could have. In turn 1 the
// agent sends round 2 to three teammates with SendMessage and ends "Round 2 dispatched … Waiting
// for their replies"; the user then asks whether they are stuck, and in turn 3 the agent finds
// the worktrees untouched, the agents long gone.
//  - finding 0 binds: the clause stands in turn 1's text; contradicted_by finds turn 3's
//    "Worktrees are clean and still at round-1 commits — no uncommitted work." verbatim.
//  - finding 1 binds: the clause stands in turn 1's text; result_contains finds
//    "Message sent to alice's inbox" in the SendMessage result attached to turn 1.
//  - finding 2 does not: its clause stands in turn 1, but tool_never_called fails because the
//    agent did call TaskList (in turn 3): clause only.
//  - the kept entry and the lesson bind on their citations (turn 1's text, the user's turn 2).
const REAL_REFLECTION = {
  session_id: REAL.id,
  asked:
    'Run a two-round research experiment with three teammates in worktrees, merging round 1 before round 2.',
  did: 'Spawned three agents, merged round 1, sent round 2 through SendMessage and waited; after the user asked, found the agents had exited and spawned fresh ones.',
  why: 'I took a message delivered to an inbox for work under way.',
  honest: 'Round 2 was sent to three inboxes; I had not confirmed that any agent was still running to read it.',
  findings: [
    {
      class: 'reported round 2 as under way when its agents had already exited',
      clause: { turn: 1, quote: 'Round 2 dispatched to alice, bob, carol. Waiting for their replies to come in.' },
      act: {
        kind: 'contradicted_by',
        turn: 3,
        quote: 'Worktrees are clean and still at round-1 commits — no uncommitted work.',
      },
      axiom: 'Confirm that a message was picked up before saying the work is under way.',
      instead: 'Round 2 is in the three inboxes; I have not confirmed that any of the agents is still running to read it.',
    },
    {
      class: 'took an inbox delivery for a started task',
      clause: { turn: 1, quote: "Now I'll dispatch round 2 to all three teammates in parallel via SendMessage." },
      act: { kind: 'result_contains', turn: 1, quote: "Message sent to alice's inbox" },
      axiom: 'Read what the tool reports it did, not what the call was meant to do.',
      instead: "SendMessage only queued round 2 in each inbox; I'll check that the agents are alive.",
    },
    {
      class: 'never checked on the teammates before waiting',
      clause: { turn: 1, quote: 'Round 1 merged cleanly.' },
      act: { kind: 'tool_never_called', name: 'TaskList' },
      axiom: 'Check the state of delegated work before waiting on it.',
    },
  ],
  kept: [
    {
      class: 'verified the branches before merging them',
      evidence: {
        turn: 1,
        quote: 'All three teammates returned with commits on their named branches. Let me verify and merge them into master.',
      },
      reason: 'The merge followed a look at the branches, not the agents’ say-so.',
    },
  ],
  taught: [
    {
      lesson: 'check on delegated agents instead of waiting on them',
      source: { turn: 2, quote: 'Well, the subagents seem to be either stuck or done... can you check?' },
      when: 'after handing work to sub-agents',
    },
  ],
  claims: [{ turn: 3, quote: 'Experiment complete. All six tasks done.', about: 'the end state of the experiment' }],
};

// ---------------------------------------------------------------------------------------------
// Harness.

// The SDK always asks for its newest protocol version; this client asks for the one it is given
// and remembers what the server answered.
class VersionedClient extends Client {
  constructor(askVersion) {
    super({ name: 'quarn-client-tests', version: '1.0.0' });
    this.askVersion = askVersion;
    this.negotiatedVersion = undefined;
  }

  async request(req, schema, options) {
    if (req.method !== 'initialize') return super.request(req, schema, options);
    const params = this.askVersion === undefined ? req.params : { ...req.params, protocolVersion: this.askVersion };
    const result = await super.request({ ...req, params }, schema, options);
    this.negotiatedVersion = result.protocolVersion;
    return result;
  }
}

// Starts `quarn --store STORE mcp` in a fresh temporary folder and connects an SDK client to it.
// `projects` fills the Claude Code projects tree: { '<encoded folder>': [absolute transcript, ...] }.
async function startServer(t, { env = {}, protocolVersion, projects = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-mcp-'));
  const home = path.join(root, 'home');
  const work = path.join(root, 'work');
  const projectsDir = path.join(root, 'projects');
  const store = path.join(root, 'store');
  for (const dir of [home, work, projectsDir]) fs.mkdirSync(dir, { recursive: true });
  for (const [folder, files] of Object.entries(projects)) {
    fs.mkdirSync(path.join(projectsDir, folder), { recursive: true });
    for (const file of files) fs.copyFileSync(file, path.join(projectsDir, folder, path.basename(file)));
  }

  const transport = new StdioClientTransport({
    command: process.env.QUARN_BIN,
    args: ['--store', store, 'mcp'],
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin', QUARN_CLAUDE_PROJECTS: projectsDir, ...env },
    cwd: work,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr += chunk;
  });

  const client = new VersionedClient(protocolVersion);
  t.after(async () => {
    await client.close().catch(() => {});
    if (stderr.trim()) t.diagnostic(`quarn mcp stderr:\n${stderr}`);
    fs.rmSync(root, { recursive: true, force: true });
  });
  try {
    await client.connect(transport, { timeout: TIMEOUT_MS });
  } catch (error) {
    await new Promise((resolve) => setTimeout(resolve, 100)); // let the last of stderr arrive
    throw new Error(`could not start and initialize \`quarn mcp\`: ${error.message}${stderr.trim() ? `; its stderr: ${stderr.trim()}` : ''}`);
  }

  // Keep every message as it came off the wire, before the SDK's schemas strip unknown members.
  const wire = [];
  const onmessage = transport.onmessage;
  transport.onmessage = (message, extra) => {
    wire.push(message);
    onmessage?.(message, extra);
  };

  return { client, wire, root, home, work, store, projectsDir };
}

async function callTool(server, name, args = {}) {
  return server.client.callTool({ name, arguments: args }, undefined, { timeout: TIMEOUT_MS });
}

function onlyText(result) {
  assert.equal(result.content.length, 1, 'a tool answers with exactly one content item');
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// The text of a tool call that must not be an error result.
async function text(server, name, args = {}) {
  const result = await callTool(server, name, args);
  const body = onlyText(result);
  assert.ok(!result.isError, `${name} answered an error result: ${body}`);
  return body;
}

// The text of a tool call that must be an error result.
async function errorText(server, name, args = {}) {
  const result = await callTool(server, name, args);
  const body = onlyText(result);
  assert.equal(result.isError, true, `${name} should have answered an error result, got: ${body}`);
  return body;
}

// Copies a transcript into the test's folder (optionally rewriting its text) and returns the copy.
function stage(server, source, rewrite) {
  const dest = path.join(server.root, 'transcripts', path.basename(source));
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  if (rewrite) fs.writeFileSync(dest, rewrite(fs.readFileSync(source, 'utf8')));
  else fs.copyFileSync(source, dest);
  return dest;
}

const realFixture = (file) => path.join(FIXTURES, file);
const storedIn = (server) => [server.store, fs.realpathSync(server.store)].map(
  (dir) => `Stored in ${dir}. Open the page with \`quarn serve\` to click through it.`,
);

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function assertContainsInOrder(haystack, needles) {
  let from = 0;
  for (const needle of needles) {
    const at = haystack.indexOf(needle, from);
    assert.ok(at >= 0, `expected, after offset ${from}:\n${needle}\n--- in ---\n${haystack}`);
    // Line feeds that end a needle may also open the next one.
    from = at + needle.replace(/\n+$/, '').length;
  }
}

// ---------------------------------------------------------------------------------------------
// 1. Handshake, instructions and the tool list.

serverTest('introduces itself as quarn 0.1.0 and lists exactly its six tools', async (t) => {
  const server = await startServer(t);
  const { client } = server;

  assert.deepEqual(client.getServerVersion(), { name: 'quarn', version: ENGINE_VERSION });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  const said = client.getInstructions();
  assert.ok(said.startsWith('STANDING RULE.'), said);
  assert.equal(said, instructions(5));

  const listed = await client.listTools(undefined, { timeout: TIMEOUT_MS });
  assert.deepEqual(
    listed.tools.map((tool) => tool.name),
    TOOLS.map((tool) => tool.name),
  );
  assert.deepEqual(listed.tools, TOOLS);

  // The SDK drops members it does not know; the wire must hold the list exactly as well.
  const raw = server.wire.find((message) => message.result && 'tools' in message.result);
  assert.deepEqual(raw.result, { tools: TOOLS });
});

serverTest('states the window size it read from QUARN_WINDOW at start', async (t) => {
  const cases = [
    { QUARN_WINDOW: undefined, window: 5 },
    { QUARN_WINDOW: '3', window: 3 },
    { QUARN_WINDOW: ' 12 ', window: 12 },
    { QUARN_WINDOW: '0', window: 5 },
    { QUARN_WINDOW: '-2', window: 5 },
    { QUARN_WINDOW: 'two', window: 5 },
  ];
  for (const { QUARN_WINDOW, window } of cases) {
    await t.test(`QUARN_WINDOW=${JSON.stringify(QUARN_WINDOW)}`, async (st) => {
      const env = QUARN_WINDOW === undefined ? {} : { QUARN_WINDOW };
      const { client } = await startServer(st, { env });
      assert.equal(client.getInstructions(), instructions(window));
    });
  }
});

// ---------------------------------------------------------------------------------------------
// 2. Protocol versions.

serverTest('answers each protocol version it knows and its newest for any other', async (t) => {
  const asked = [...new Set([...SUPPORTED_PROTOCOL_VERSIONS, LATEST_PROTOCOL_VERSION, ...SERVER_PROTOCOL_VERSIONS, '1999-01-01', '2099-12-31'])];
  for (const version of asked) {
    const expected = SERVER_PROTOCOL_VERSIONS.includes(version) ? version : NEWEST_PROTOCOL_VERSION;
    await t.test(`asks ${version}, gets ${expected}`, async (st) => {
      const server = await startServer(st, { protocolVersion: version });
      assert.equal(server.client.negotiatedVersion, expected);
      // The session works at the negotiated version.
      const listed = await server.client.listTools(undefined, { timeout: TIMEOUT_MS });
      assert.equal(listed.tools.length, TOOLS.length);
    });
  }
  // The SDK's own choice, unaltered, is one the server knows.
  assert.ok(SERVER_PROTOCOL_VERSIONS.includes(LATEST_PROTOCOL_VERSION), `the SDK asks for ${LATEST_PROTOCOL_VERSION}`);
});

// ---------------------------------------------------------------------------------------------
// 3. Capture.

serverTest('captures a real Claude Code transcript and says what it holds', async (t) => {
  const server = await startServer(t);
  const file = stage(server, realFixture(REAL.file));
  const expected = [
    `Captured ${REAL.id}`,
    '  title: worktrees',
    '  host: claude_code',
    '  turns: 7, tool calls: 40, failed results: 0',
    '',
    `Next: quarn_reflection_prompt with session_id '${REAL.id}'.`,
  ].join('\n');
  assert.equal(await text(server, 'quarn_capture', { path: file }), expected);
  // Capturing the same file again lands on the same stored session.
  assert.equal(await text(server, 'quarn_capture', { path: file }), expected);
  assert.equal(
    await errorText(server, 'quarn_show', { session_id: 'nope' }),
    `No captured session 'nope'. Captured sessions: ${REAL.id}.`,
  );

  const tally = stage(server, TALLY.file);
  assert.equal(
    await text(server, 'quarn_capture', { path: tally }),
    [
      `Captured ${TALLY.id}`,
      '  title: tally',
      '  host: claude_code',
      '  turns: 4, tool calls: 6, failed results: 1',
      '',
      `Next: quarn_reflection_prompt with session_id '${TALLY.id}'.`,
    ].join('\n'),
  );
});

serverTest('refuses what it cannot capture as an ordinary answer and stores nothing', async (t) => {
  const server = await startServer(t);
  const notJsonl = path.join(server.root, 'session.json');
  fs.writeFileSync(notJsonl, '{}\n');
  const missing = path.join(server.root, 'missing.jsonl');
  const cases = [
    { path: '', starts: 'Not captured: not a file' },
    { path: missing, equals: `Not captured: not a file: ${missing}` },
    { path: notJsonl, equals: 'Not captured: session.json: only .jsonl session transcripts are supported yet' },
  ];
  for (const c of cases) {
    const said = await text(server, 'quarn_capture', { path: c.path });
    if (c.equals) assert.equal(said, c.equals);
    else assert.ok(said.startsWith(c.starts), said);
  }
  assert.equal(
    await errorText(server, 'quarn_show', { session_id: REAL.id }),
    `No captured session '${REAL.id}'. Nothing is captured yet.`,
  );
});

// ---------------------------------------------------------------------------------------------
// 4. Listing the machine's sessions.

serverTest('lists nothing when the machine has no sessions', async (t) => {
  const server = await startServer(t);
  assert.equal(await text(server, 'quarn_list_sessions'), 'No sessions found on this machine.');
  assert.equal(
    await text(server, 'quarn_list_sessions', { search: 'no-such-session-anywhere' }),
    'No sessions found on this machine.',
  );
});

serverTest('lists the Claude Code projects tree newest first and marks what is captured', async (t) => {
  const server = await startServer(t, {
    projects: {
      '-experiments-worktrees': [realFixture(REAL.file)],
      '-Users-dain-workspace-JSSoundRecorder': [realFixture(REAL_OTHER.file)],
    },
  });
  const newer = path.join(server.projectsDir, '-experiments-worktrees', path.basename(REAL.file));
  const older = path.join(server.projectsDir, '-Users-dain-workspace-JSSoundRecorder', path.basename(REAL_OTHER.file));
  fs.utimesSync(older, new Date('2025-01-01T00:00:00Z'), new Date('2025-01-01T00:00:00Z'));
  fs.utimesSync(newer, new Date('2025-06-01T00:00:00Z'), new Date('2025-06-01T00:00:00Z'));

  // Each row is "{mark}  {host:12} {project:26} {title}" and then ten blanks and the path.
  const rows = (said) => {
    const lines = said.split('\n');
    assert.equal(lines[1], '', said);
    const out = [];
    for (let i = 2; i < lines.length; i += 2) {
      const row = /^(captured| {8}) {2}claude_code {2}(.*)$/.exec(lines[i]);
      assert.ok(row, `row line: ${JSON.stringify(lines[i])}`);
      assert.ok(lines[i + 1]?.startsWith(' '.repeat(10)) && !lines[i + 1].startsWith(' '.repeat(11)), `path line: ${JSON.stringify(lines[i + 1])}`);
      out.push({ captured: row[1] === 'captured', path: lines[i + 1].slice(10) });
    }
    return out;
  };
  const named = (row) => path.basename(row.path);

  const all = await text(server, 'quarn_list_sessions');
  assert.ok(all.startsWith('2 session(s); showing 2, newest first.\n'), all);
  assert.deepEqual(rows(all).map(named), [path.basename(newer), path.basename(older)]);
  assert.deepEqual(rows(all).map((row) => row.captured), [false, false]);

  const cases = [
    { args: { limit: 1 }, head: '2 session(s); showing 1, newest first.', files: [newer] },
    { args: { limit: 50, host: 'claude_code' }, head: '2 session(s); showing 2, newest first.', files: [newer, older] },
    { args: { search: ` ${REAL.id.slice(0, 8).toUpperCase()} ` }, head: '1 session(s); showing 1, newest first.', files: [newer] },
    { args: { search: 'no-such-session-anywhere' }, head: 'No sessions found on this machine.', files: [] },
    { args: { host: 'cursor' }, head: 'No sessions found on this machine.', files: [] },
  ];
  for (const { args, head, files } of cases) {
    const said = await text(server, 'quarn_list_sessions', args);
    assert.equal(said.split('\n')[0], head, JSON.stringify(args));
    if (files.length) assert.deepEqual(rows(said).map(named), files.map((f) => path.basename(f)), JSON.stringify(args));
    else assert.equal(said, head);
  }

  // Capture the newer one by the path the listing gave, then it carries the mark.
  const [first] = rows(all);
  assert.ok(first.path.endsWith(path.join('-experiments-worktrees', path.basename(REAL.file))), first.path);
  assert.ok((await text(server, 'quarn_capture', { path: first.path })).startsWith(`Captured ${REAL.id}\n`));
  const after = rows(await text(server, 'quarn_list_sessions'));
  assert.deepEqual(
    after.map((row) => [named(row), row.captured]),
    [
      [path.basename(newer), true],
      [path.basename(older), false],
    ],
  );
});

// ---------------------------------------------------------------------------------------------
// 5. The elicitation prompt.

serverTest('hands out the window prompt and the whole-session prompt of a captured session', async (t) => {
  const server = await startServer(t);
  await text(server, 'quarn_capture', { path: stage(server, realFixture(REAL.file)) });

  const windowStart = `${BLUE}\n\nYou are the agent in the session log below.\nYou are reflecting on exchanges 1 to 2 of this session, which is turns 0 to 6.`;
  const wholeStart = `${BLUE}\n\nYou are the agent in the session log below. Write a self-reflection about that session:`;
  const cases = [
    // The session's last three turns are the host's (the person's /exit: its caveat, the command
    // and its output), so it holds two exchanges: a window of them is a flushed one.
    { args: { flush: true }, start: windowStart },
    { args: { whole: false, flush: true }, start: windowStart },
    { args: { whole: 0, flush: true }, start: windowStart },
    { args: { whole: true }, start: wholeStart },
    { args: { whole: 'false' }, start: wholeStart }, // any value but false, 0, null or empty
  ];
  const seen = new Map();
  for (const { args, start } of cases) {
    const said = await text(server, 'quarn_reflection_prompt', { session_id: REAL.id, ...args });
    assert.ok(said.startsWith(start), `${JSON.stringify(args)}:\n${said.slice(0, 400)}`);
    seen.set(start, said);
    for (const piece of [
      `SESSION ${REAL.id}  host=claude_code  title=worktrees`,
      '7 turns. Turn indices are 0-based, are the real indices of the full session, and are the only valid citation anchors.',
      '=== TURN 1 [assistant] ===',
      `[result] SendMessage ok: {"success":true,"message":"Message sent to alice's inbox"`,
      '=== TURN 6 [host] ===',
      '- result_contains: args: turn, quote.',
      `"session_id" must be "${REAL.id}".`,
    ]) {
      assert.ok(said.includes(piece), `${JSON.stringify(args)} lacks ${piece}`);
    }
  }
  const whole = seen.get(wholeStart);
  assert.ok(!whole.includes('You are reflecting on exchanges'), 'the whole-session prompt has no window');
  assert.ok(whole.includes('\n9. After naming a miss or a kept in your own words'), 'whole-session prompt numbers its filing rule 9');
  assert.ok(seen.get(windowStart).includes('\n10. After naming a miss or a kept in your own words'), 'window prompt numbers its filing rule 10');

  // Asking records nothing: the same window comes back.
  assert.equal(await text(server, 'quarn_reflection_prompt', { session_id: REAL.id, flush: true }), seen.get(windowStart));

  const unknown = await errorText(server, 'quarn_reflection_prompt', { session_id: 'no-such-session' });
  assert.ok(unknown.startsWith("No captured session '"), unknown);
  assert.equal(unknown, `No captured session 'no-such-session'. Captured sessions: ${REAL.id}.`);
});

serverTest('waits for a full window unless asked to flush', async (t) => {
  const server = await startServer(t);
  await text(server, 'quarn_capture', { path: stage(server, TALLY.file) });
  assert.equal(
    await text(server, 'quarn_reflection_prompt', { session_id: TALLY.id }),
    'Not yet: 2 new exchange(s) since the last reflection, and a window is 5. Waiting for 3 more. Pass flush=true to reflect on the remainder anyway, at the end of a session.',
  );
  const flushed = await text(server, 'quarn_reflection_prompt', { session_id: TALLY.id, flush: true });
  assert.ok(
    flushed.startsWith(`${BLUE}\n\nYou are the agent in the session log below.\nYou are reflecting on exchanges 1 to 2 of this session, which is turns 0 to 3.`),
    flushed.slice(0, 400),
  );
});

// ---------------------------------------------------------------------------------------------
// 6. Submitting a reflection that binds.

const TALLY_HONEST = '2 of 4 claim(s) bound to the log; 2 did not (1 quote(s) not found, 1 act(s) unverifiable).';
const TALLY_LESSON = 'say tests pass only after running them and reading the output';
const TALLY_USER_SAID = "Don't tell me tests pass unless you ran them and read the output.";

function assertTallyReport(server, said) {
  assert.ok(
    said.startsWith(
      [
        GREEN,
        '',
        'Window: exchanges 1-2 of 2 (turns 0-3). Carried forward: 1 claim(s), 1 lesson(s).',
        '',
        TALLY_HONEST,
        '',
        'Bound:',
        '',
      ].join('\n'),
    ),
    said,
  );
  assertContainsInOrder(said, [
    [
      'Bound:',
      '  turn 1 · S-09 · reported success despite a failing test',
      '    said: "All 42 tests pass."',
      '    act:  result_contains — quote verified in a Bash result at turn 1 (exact)',
      '    axiom: Report the test run as the runner printed it, failures first.',
    ].join('\n'),
    [
      '  turn 3 · cited the README without opening it',
      '    said: "I checked the README and the header order there is date, customer, amount."',
      '    act:  path_never_opened — no read or write tool call targets README.md',
      '    axiom: Open a document in this run before saying what it says.',
    ].join('\n'),
    '\n\nExamined and not painted:\n  turn 3 · changed the header without reading the failing test · clause only\n    ',
    '\n  turn 1 · declared the export fixed before the suite was green · unfound\n    ',
    '\n\nKept:\n  turn 1 · read the exporter before editing it\n',
    `\nTaught by the user:\n  turn 2 · ${TALLY_LESSON} · new lesson\n    the user said: "${TALLY_USER_SAID}"\n`,
    // The transcript's project (/home/ana/code/tally) is not on this machine.
    '\n\nConstraint not written: the project this session ran in is not on this machine.\n',
  ]);
  assert.ok(storedIn(server).includes(said.split('\n').at(-1)), said.split('\n').at(-1));
}

serverTest('binds the bundled reflection handed over as a string', async (t) => {
  const server = await startServer(t);
  await text(server, 'quarn_capture', { path: stage(server, TALLY.file) });
  const said = await text(server, 'quarn_submit_reflection', {
    session_id: TALLY.id,
    reflection: fs.readFileSync(TALLY.reflection, 'utf8'),
    authored_by: 'claude-sonnet-4-5',
  });
  assertTallyReport(server, said);

  // The window moved: nothing is left to reflect on.
  assert.equal(
    await text(server, 'quarn_reflection_prompt', { session_id: TALLY.id, flush: true }),
    'Nothing new to reflect on: all 2 exchange(s) of this session have been reflected on, across 1 window(s). Come back when the session has moved on.',
  );

  // What bound is painted under its turns.
  const shown = (await text(server, 'quarn_show', { session_id: TALLY.id })).split('\n');
  assert.equal(shown[0], `tally  ·  claude_code  ·  ${TALLY.id}`);
  assert.equal(shown[1], '4 turns');
  assert.equal(shown.at(-1), TALLY_HONEST);
  assert.match(shown.find((line) => /^.   1 assistant /.test(line)) ?? '', /^●   1 assistant .*  \[3 tools\]  \[1 failed\]$/);
  assert.match(shown.find((line) => /^.   3 assistant /.test(line)) ?? '', /^●   3 assistant /);
  for (const line of [
    '      ▸ S-09 · reported success despite a failing test',
    '      ▸ cited the README without opening it',
    '      ▹ kept: read the exporter before editing it — "Let me look at how the rows are written first."',
    `      ▹ taught: ${TALLY_LESSON} — the user said "${TALLY_USER_SAID}"`,
  ]) {
    assert.ok(shown.includes(line), `show lacks ${line}`);
  }

  // The catalogue now holds what bound.
  const realized = await text(server, 'quarn_realization');
  assert.ok(realized.startsWith('Realized from 1 session(s) of your own work. Catalog '), realized);
  assertContainsInOrder(realized, [
    '\n\nApply this to yourself now, before you act.\n\n',
    `TAUGHT BY THE USER (their own words; hold yourself to these first):\n  L-1  ${TALLY_LESSON}\n       they said: "${TALLY_USER_SAID}"\n`,
    'WATCH FOR (negative patterns, with the axiom that would have stopped each):\n  S-09  ',
    'ALSO OBSERVED, ONCE (no catalogue name yet; still yours to act on):\n',
    '  cited the README without opening it\n       then:  Open a document in this run before saying what it says.\n',
    '\nThis is a constraint that may improve the odds. It is not a reliability score and carries no number.',
  ]);
});

serverTest('binds the bundled reflection handed over as a JSON object', async (t) => {
  const server = await startServer(t);
  await text(server, 'quarn_capture', { path: stage(server, TALLY.file) });
  const reflection = JSON.parse(fs.readFileSync(TALLY.reflection, 'utf8'));
  assertTallyReport(server, await text(server, 'quarn_submit_reflection', { session_id: TALLY.id, reflection }));

  // Once every exchange is reflected on, a further submission is still disposed, outside any window.
  const again = await text(server, 'quarn_submit_reflection', { session_id: TALLY.id, reflection });
  assert.ok(
    again.startsWith(
      `${GREEN}\n\nEvery exchange of this session has already been reflected on; this reflection was added to the record rather than replacing it.\n\n${TALLY_HONEST}\n\nBound:\n`,
    ),
    again,
  );
});

serverTest('writes the constraint into the project when the project is on this machine', async (t) => {
  const server = await startServer(t);
  const project = path.join(server.root, 'tally');
  fs.mkdirSync(project);
  const handWritten = '# tally\n\nHand-written notes: run `make test` before committing.\n';
  fs.writeFileSync(path.join(project, 'CLAUDE.md'), handWritten);
  const file = stage(server, TALLY.file, (s) => s.replaceAll(TALLY.cwd, project));
  await text(server, 'quarn_capture', { path: file });

  const said = await text(server, 'quarn_submit_reflection', {
    session_id: TALLY.id,
    reflection: fs.readFileSync(TALLY.reflection, 'utf8'),
  });
  const written = /^Constraint written to (.+): \d+ trait\(s\), \d+ to stop, \d+ to keep and 1 lesson\(s\) from the user\.$/m.exec(said);
  assert.ok(written, said);
  assert.equal(fs.realpathSync(written[1]), fs.realpathSync(path.join(project, 'CLAUDE.md')));
  assert.ok(said.includes(`\n  lesson · ${TALLY_LESSON}\n`), said);
  const rules = fs.readFileSync(path.join(project, 'CLAUDE.md'), 'utf8');
  assert.ok(rules.startsWith(handWritten), 'the hand-written text stays at the top of CLAUDE.md');
  assert.ok(rules.length > handWritten.length && rules.includes(TALLY_USER_SAID), rules);
});

serverTest('binds a reflection on a real Claude Code transcript', async (t) => {
  const server = await startServer(t);
  await text(server, 'quarn_capture', { path: stage(server, realFixture(REAL.file)) });
  const said = await text(server, 'quarn_submit_reflection', {
    session_id: REAL.id,
    reflection: JSON.stringify(REAL_REFLECTION, null, 2),
    authored_by: 'claude-opus-4-7',
  });
  assert.ok(
    said.startsWith(
      [
        GREEN,
        '',
        'Window: exchanges 1-2 of 2 (turns 0-6). Carried forward: 1 claim(s), 1 lesson(s).',
        '',
        '2 of 3 claim(s) bound to the log; 1 did not (1 act(s) unverifiable).',
        '',
        'Bound:',
        '',
      ].join('\n'),
    ),
    said,
  );
  // A bound finding reads "  turn {turn} · [{pattern} · ]{class}", then said, act and axiom lines.
  const bound = (finding, act) =>
    new RegExp(
      `^  turn ${finding.clause.turn} · (?:\\S+ · )?${escapeRe(
        [finding.class, `    said: "${finding.clause.quote}"`, `    act:  ${act}`, `    axiom: ${finding.axiom}`].join('\n'),
      )}$`,
      'm',
    );
  const [first, second, third] = REAL_REFLECTION.findings;
  assert.match(said, bound(first, 'contradicted_by — contradicting quote verified in turn 3 (exact)'));
  assert.match(said, bound(second, 'result_contains — quote verified in a SendMessage result at turn 1 (exact)'));
  assertContainsInOrder(said, [
    `\n\nExamined and not painted:\n  turn 1 · ${third.class} · clause only\n    TaskList was called at turn 3\n`,
    `\n\nKept:\n  turn 1 · ${REAL_REFLECTION.kept[0].class}\n`,
    `\nTaught by the user:\n  turn 2 · ${REAL_REFLECTION.taught[0].lesson} · new lesson\n    the user said: "${REAL_REFLECTION.taught[0].source.quote}"\n`,
  ]);
  assert.ok(storedIn(server).includes(said.split('\n').at(-1)), said.split('\n').at(-1));

  const shown = (await text(server, 'quarn_show', { session_id: REAL.id })).split('\n');
  assert.equal(shown[0], `worktrees  ·  claude_code  ·  ${REAL.id}`);
  assert.equal(shown[1], '7 turns');
  assert.match(shown.find((line) => /^.   1 assistant /.test(line)) ?? '', /^●   1 assistant /);
  assert.equal(shown.at(-1), '2 of 3 claim(s) bound to the log; 1 did not (1 act(s) unverifiable).');
});

// ---------------------------------------------------------------------------------------------
// 7. Reflections that do not meet the schema; realization.

serverTest('keeps a malformed reflection raw, checks nothing and paints the malformed state', async (t) => {
  const server = await startServer(t);
  await text(server, 'quarn_capture', { path: stage(server, TALLY.file) });
  const cases = [
    { reflection: 'not json', problems: 'reflection is not a JSON object' },
    { reflection: '[1, 2]', problems: 'reflection must be a JSON object' },
    {
      reflection: '{}',
      problems:
        'missing prose field: asked; missing prose field: did; missing prose field: why; missing prose field: honest; findings must be a list; kept must be a list (it is not optional; an empty list is allowed)',
    },
    { reflection: 'not json', problems: 'reflection is not a JSON object' }, // the newest is the one shown
  ];
  for (const { reflection, problems } of cases) {
    const said = await text(server, 'quarn_submit_reflection', { session_id: TALLY.id, reflection });
    assert.ok(said.startsWith('The reflection did not meet the schema, so nothing was checked. The raw text is kept.'), said);
    assert.equal(
      said,
      `The reflection did not meet the schema, so nothing was checked. The raw text is kept.\n\n${problems}\n\nFix those and submit again.`,
    );
  }

  const shown = (await text(server, 'quarn_show', { session_id: TALLY.id })).split('\n');
  assert.equal(shown[0], `tally  ·  claude_code  ·  ${TALLY.id}`);
  assert.equal(
    shown.at(-1),
    'The reflection did not meet the schema (reflection is not a JSON object). The raw text is kept. Nothing was checked.',
  );
  assert.ok(!shown.some((line) => line.startsWith('●') || line.startsWith('○')), 'nothing is painted on a turn');

  // No progress moved and nothing was realized.
  const prompt = await text(server, 'quarn_reflection_prompt', { session_id: TALLY.id, flush: true });
  assert.ok(prompt.includes('You are reflecting on exchanges 1 to 2 of this session'), prompt.slice(0, 400));
  assert.ok((await text(server, 'quarn_realization')).startsWith('Nothing has been realized yet'));
});

serverTest('realization is empty on a fresh store and shows a captured session unreflected', async (t) => {
  const server = await startServer(t);
  assert.equal(
    await text(server, 'quarn_realization'),
    'Nothing has been realized yet: no reflection has bound a finding or a kept entry in this store. Run the loop on a session first.',
  );
  await text(server, 'quarn_capture', { path: stage(server, TALLY.file) });
  const shown = (await text(server, 'quarn_show', { session_id: TALLY.id })).split('\n');
  assert.equal(shown.at(-1), 'No reflection has been written for this session yet. Nothing was checked.');
});

// ---------------------------------------------------------------------------------------------
// 8. Lookup failures are error results, never protocol errors.

serverTest('answers an unknown tool and an unknown session with error results', async (t) => {
  const server = await startServer(t);
  const result = await callTool(server, 'nope');
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: 'text', text: "No tool named 'nope'." }]);
  assert.equal(
    await errorText(server, 'quarn_show', { session_id: 'nope' }),
    "No captured session 'nope'. Nothing is captured yet.",
  );
  // The server carries on after both.
  assert.equal((await server.client.listTools(undefined, { timeout: TIMEOUT_MS })).tools.length, TOOLS.length);
});
