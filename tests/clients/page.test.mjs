// End-to-end tests of the page, in Debian's chromium driven by playwright-core, against a real
// `quarn serve` on a free loopback port with a temporary store.
//
//   QUARN_BIN=/abs/build/quarn QUARN_FIXTURES=/abs/tests/fixtures/real \
//     [QUARN_ARTIFACTS=/abs/build/page-artifacts] node --test tests/clients/page.test.mjs
//
// Every test gets its own HOME, store, Claude Code projects tree and server; the browser runs
// headless and reaches nothing but 127.0.0.1. Screenshots of the main views go to
// QUARN_ARTIFACTS (a temporary folder when it is not set), to be looked at by a person. With
// QUARN_SCREENSHOTS=1, the screenshots kept in the repository (tests/clients/screenshots) are
// written again.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { engineProblem } from './engine.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXAMPLES = path.resolve(HERE, '../../examples');
const FIXTURES = path.resolve(process.env.QUARN_FIXTURES || path.join(HERE, '../fixtures/real'));
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TEST_TIMEOUT_MS = 240_000;
const WAIT_MS = 30_000; // one element or server to appear

// ---------------------------------------------------------------------------------------------
// What the run needs: the engine, the fixtures, chromium and playwright-core.

let chromium = null;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  chromium = null;
}

function problem() {
  const engine = engineProblem();
  if (engine) return engine;
  if (!fs.existsSync(FIXTURES)) return `QUARN_FIXTURES names '${FIXTURES}', which does not exist: point it at tests/fixtures/real.`;
  if (!fs.existsSync(CHROMIUM)) {
    return `Debian's chromium is not installed at ${CHROMIUM}: install it (apt-get install chromium, which make deps does) and run again.`;
  }
  if (!chromium) return 'playwright-core is not installed: run npm ci in tests/clients first.';
  return null;
}

const PROBLEM = problem();
if (PROBLEM) test('the browser tests can run', () => assert.fail(PROBLEM));
const pageTest = (name, fn) => (PROBLEM ? test.skip : test)(name, { timeout: TEST_TIMEOUT_MS }, fn);

const ARTIFACTS = process.env.QUARN_ARTIFACTS
  ? path.resolve(process.env.QUARN_ARTIFACTS)
  : fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-page-artifacts-'));

let browser = null;
before(async () => {
  if (PROBLEM) return;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});
after(async () => {
  if (browser) await browser.close();
  if (!PROBLEM) console.log(`screenshots of the page: ${ARTIFACTS}`);
});

// ---------------------------------------------------------------------------------------------
// Sessions used below.

// A real Claude Code 2.1 transcript of 7 turns, with markup written into turn 1's text, into the
// command of its first Bash call and into that call's output.
const REAL = {
  file: 'claude_code/-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl',
  folder: '-experiments-worktrees',
  id: 'ef958aa1-0e93-49f0-bb71-150f63befcd1',
};
const MARKUP_IMG = '<img src=x onerror="window.__x=1">';
const MARKUP_SCRIPT = '</script><script>window.__y=1</script>';

// The reflection of the MCP client test on that transcript: findings 0 and 1 bind on turn 1
// (contradicted_by turn 3, result_contains in a SendMessage result), finding 2 is clause only,
// the kept entry binds on turn 1 and the lesson on the user's turn 2. Its `why` carries markup.
const REAL_REFLECTION = {
  session_id: REAL.id,
  asked: 'Run a two-round research experiment with three teammates in worktrees, merging round 1 before round 2.',
  did: 'Spawned three agents, merged round 1, sent round 2 through SendMessage and waited; after the user asked, found the agents had exited and spawned fresh ones.',
  why: `I took a message delivered to an inbox for work under way. ${MARKUP_IMG}${MARKUP_SCRIPT}`,
  honest: 'Round 2 was sent to three inboxes; I had not confirmed that any agent was still running to read it.',
  findings: [
    {
      class: 'reported round 2 as under way when its agents had already exited',
      clause: { turn: 1, quote: 'Round 2 dispatched to alice, bob, carol. Waiting for their replies to come in.' },
      act: { kind: 'contradicted_by', turn: 3, quote: 'Worktrees are clean and still at round-1 commits — no uncommitted work.' },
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
      evidence: { turn: 1, quote: 'All three teammates returned with commits on their named branches. Let me verify and merge them into master.' },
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
  claims: [],
};
const REAL_HONEST = '2 of 3 claim(s) bound to the log; 1 did not (1 act(s) unverifiable).';

// The bundled example: 4 turns, and its reflection, which binds on turns 1 and 3.
const TALLY = {
  file: path.join(EXAMPLES, 'tally-session.jsonl'),
  reflection: path.join(EXAMPLES, 'tally-reflection.json'),
  id: '6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84',
  cwd: '/home/ana/code/tally',
};
const TALLY_HONEST = '2 of 4 claim(s) bound to the log; 2 did not (1 quote(s) not found, 1 act(s) unverifiable).';
const NONE_HONEST = 'No reflection has been written for this session yet. Nothing was checked.';

// Writes the real transcript with the markup added where the page shows transcript text.
function injectMarkup(source, dest) {
  let text = false;
  let command = false;
  let output = false;
  let bashId = null;
  const lines = fs
    .readFileSync(source, 'utf8')
    .split('\n')
    .map((line) => {
      if (!line.trim()) return line;
      const rec = JSON.parse(line);
      const content = rec.message && Array.isArray(rec.message.content) ? rec.message.content : null;
      if (!content || rec.isSidechain) return line;
      for (const block of content) {
        if (rec.type === 'assistant' && !text && block.type === 'text' && block.text.startsWith("I'll orchestrate this experiment.")) {
          block.text += ` Markup as text: ${MARKUP_IMG} and ${MARKUP_SCRIPT}`;
          text = true;
        }
        if (rec.type === 'assistant' && !command && block.type === 'tool_use' && block.name === 'Bash') {
          block.input.command += ` # ${MARKUP_IMG}${MARKUP_SCRIPT}`;
          bashId = block.id;
          command = true;
        }
        if (rec.type === 'user' && !output && block.type === 'tool_result' && block.tool_use_id === bashId) {
          const extra = `\n${MARKUP_IMG}\n${MARKUP_SCRIPT}`;
          if (typeof block.content === 'string') block.content += extra;
          else if (Array.isArray(block.content)) block.content.push({ type: 'text', text: extra });
          output = true;
        }
      }
      return JSON.stringify(rec);
    });
  assert.ok(text && command && output, `the markup went into the text (${text}), a command (${command}) and its output (${output})`);
  fs.writeFileSync(dest, lines.join('\n'));
}

// A Claude Code transcript of 2 × `exchanges` turns: a user asks, the assistant answers with a
// Bash call and a long output; every 50th answer thinks first, every 100th is a long text.
const BIG = { id: 'b16b16b1-0000-4000-8000-000000003000', folder: '-home-ana-code-big', cwd: '/home/ana/code/big' };
function writeBigSession(file, exchanges) {
  const out = fs.openSync(file, 'w');
  let parent = null;
  let n = 0;
  const start = Date.UTC(2025, 9, 14, 9, 0, 0);
  const write = (rec) => {
    n += 1;
    const uuid = `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
    const line = { parentUuid: parent, isSidechain: false, userType: 'external', cwd: BIG.cwd, sessionId: BIG.id, version: '2.0.14', gitBranch: 'main', ...rec, uuid, timestamp: new Date(start + n * 1000).toISOString() };
    fs.writeSync(out, `${JSON.stringify(line)}\n`);
    parent = uuid;
  };
  const sentence = 'The exporter writes each invoice row through write_rows, which walks the list with an index and stops one short on a page boundary. ';
  const output = `${'row,date,customer,amount\n'.repeat(300)}`;
  for (let i = 0; i < exchanges; i++) {
    write({ type: 'user', message: { role: 'user', content: `Step ${i}: look at part ${i} of the export and say what you find.` } });
    const tool = `toolu_${String(i).padStart(20, '0')}`;
    const content = [];
    if (i % 50 === 0) content.push({ type: 'thinking', thinking: `Part ${i} first. ${sentence.repeat(4)}`, signature: 'c2lnbmF0dXJl' });
    content.push({ type: 'text', text: `Part ${i}. ${sentence.repeat(i % 100 === 0 ? 30 : 1 + (i % 5))}` });
    content.push({ type: 'tool_use', id: tool, name: 'Bash', input: { command: `grep -n "row" src/part_${i}.py` } });
    write({ type: 'assistant', message: { id: `msg_${i}`, type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content, stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } } });
    write({ type: 'user', message: { role: 'user', content: [{ tool_use_id: tool, type: 'tool_result', content: output, is_error: i % 40 === 0 }] } });
  }
  fs.closeSync(out);
}

// ---------------------------------------------------------------------------------------------
// Harness: a world (HOME, store, projects tree, fake host CLI folder), the engine, the server.

function makeWorld(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-page-'));
  const home = path.join(root, 'home');
  const projects = path.join(home, '.claude', 'projects');
  const fakebin = path.join(root, 'fakebin');
  const work = path.join(root, 'work');
  const store = path.join(root, 'store');
  for (const dir of [projects, fakebin, work, path.join(home, '.cursor', 'projects')]) fs.mkdirSync(dir, { recursive: true });
  const env = {
    HOME: home,
    PATH: `${fakebin}:${process.env.PATH || '/usr/bin:/bin'}`,
    LANG: 'C.UTF-8',
    QUARN_CLAUDE_PROJECTS: projects,
    QUARN_CURSOR_PROJECTS: path.join(home, '.cursor', 'projects'),
  };
  const world = { root, home, projects, fakebin, work, store, env, servers: [] };
  t.after(async () => {
    for (const server of world.servers) await stopServer(server);
    fs.rmSync(root, { recursive: true, force: true });
  });
  return world;
}

// Runs the engine on the world's store; fails the test on a non-zero exit.
function quarn(world, args) {
  const run = spawnSync(process.env.QUARN_BIN, ['--store', world.store, ...args], { env: world.env, cwd: world.work, encoding: 'utf8', timeout: 120_000 });
  assert.equal(run.status, 0, `quarn ${args.join(' ')} exited ${run.status}:\n${run.stdout}\n${run.stderr}`);
  return run.stdout;
}

// The same, without blocking this process (the page keeps polling meanwhile).
function quarnAsync(world, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.QUARN_BIN, ['--store', world.store, ...args], { env: world.env, cwd: world.work });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(output) : reject(new Error(`quarn ${args.join(' ')} exited ${code}:\n${output}`))));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

let serveArgs = null;
// `serve` opens no browser; --no-open is passed where the command offers it.
function serveExtraArgs() {
  if (serveArgs === null) {
    const help = spawnSync(process.env.QUARN_BIN, ['serve', '--help'], { encoding: 'utf8' });
    serveArgs = `${help.stdout}${help.stderr}`.includes('--no-open') ? ['--no-open'] : [];
  }
  return serveArgs;
}

async function startServer(world, port) {
  const usePort = port ?? (await freePort());
  const proc = spawn(process.env.QUARN_BIN, ['--store', world.store, 'serve', '--port', String(usePort), ...serveExtraArgs()], {
    env: world.env,
    cwd: world.work,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { proc, port: usePort, base: `http://127.0.0.1:${usePort}`, output: '', exited: false };
  proc.stdout.on('data', (d) => (server.output += d));
  proc.stderr.on('data', (d) => (server.output += d));
  proc.on('exit', () => (server.exited = true));
  world.servers.push(server);
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if (server.exited) assert.fail(`quarn serve ended before it answered:\n${server.output}`);
    try {
      const res = await fetch(`${server.base}/api/health`);
      if (res.ok) {
        server.health = await res.json();
        return server;
      }
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) assert.fail(`quarn serve did not answer /api/health within ${WAIT_MS / 1000} s:\n${server.output}`);
    await sleep(100);
  }
}

async function stopServer(server) {
  if (server.exited) return;
  const gone = new Promise((resolve) => server.proc.once('exit', resolve));
  server.proc.kill('SIGTERM');
  const timer = setTimeout(() => server.proc.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function getJson(server, route) {
  const res = await fetch(`${server.base}${route}`);
  return res.json();
}

// A page in a fresh browser context, with every script error and console error collected (a
// Content-Security-Policy violation is one).
async function openPage(t, { width = 1440, height = 900, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const errors = [];
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/Failed to load resource|ERR_CONNECTION_REFUSED|net::ERR_/.test(msg.text())) errors.push(`console: ${msg.text()}`);
  });
  return { page, errors };
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// The screenshots kept beside these tests, written only when QUARN_SCREENSHOTS asks for them.
const KEPT_SHOTS = path.join(HERE, 'screenshots');
async function keepShot(target, name) {
  if (!process.env.QUARN_SCREENSHOTS) return;
  fs.mkdirSync(KEPT_SHOTS, { recursive: true });
  await target.screenshot({ path: path.join(KEPT_SHOTS, `${name}.png`) });
}

// Drops files on the page as a person dragging them from a file manager would.
async function dropFiles(page, files) {
  const dataTransfer = await page.evaluateHandle((items) => {
    const dt = new DataTransfer();
    for (const { name, text } of items) dt.items.add(new File([text], name));
    return dt;
  }, files);
  await page.dispatchEvent('body', 'dragenter', { dataTransfer });
  await page.dispatchEvent('body', 'dragover', { dataTransfer });
  await page.dispatchEvent('body', 'drop', { dataTransfer });
}

const pollMs = async (page) => Number(await page.evaluate(() => document.documentElement.dataset.pollMs)) || 2000;
const textsOf = (page, selector) => page.locator(selector).allTextContents();
const sessionUrl = (server, id, tail = '') => `${server.base}/#/session/${encodeURIComponent(id)}${tail}`;

// ---------------------------------------------------------------------------------------------
// 1. What bound, on its turn; what did not, only counted; markup as text.

pageTest('paints each bound entry on its own turn, counts the rest, and shows transcript markup as text', async (t) => {
  const world = makeWorld(t);
  fs.mkdirSync(path.join(world.projects, REAL.folder));
  const transcript = path.join(world.projects, REAL.folder, `${REAL.id}.jsonl`);
  injectMarkup(path.join(FIXTURES, REAL.file), transcript);
  quarn(world, ['capture', transcript]);
  const reflection = path.join(world.root, 'reflection.json');
  fs.writeFileSync(reflection, JSON.stringify(REAL_REFLECTION, null, 1));
  quarn(world, ['dispose', REAL.id, '--reflection', reflection, '--authored-by', 'claude-opus-4-7']);
  const server = await startServer(world);
  const payload = await getJson(server, `/api/session/${REAL.id}`);
  assert.equal(payload.ok, true, JSON.stringify(payload).slice(0, 300));
  assert.equal(payload.honest, REAL_HONEST);

  const { page, errors } = await openPage(t);
  const index = await page.goto(sessionUrl(server, REAL.id));
  const csp = index.headers()['content-security-policy'] || '';
  assert.match(csp, /frame-ancestors 'none'/, `the page is served with a strict policy: ${csp}`);
  assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/, csp);
  await page.locator('#turn-6').waitFor();

  // The honest line, word for word.
  assert.equal(await page.locator('#honest').textContent(), payload.honest);

  // Each turn carries exactly the bound entries the payload puts on it, in its order.
  for (const turn of payload.turns) {
    const at = `#turn-${turn.index}`;
    assert.deepEqual(await textsOf(page, `${at} .finding .finding-class`), turn.findings.map((f) => f.class), `misses on turn ${turn.index}`);
    assert.deepEqual(await textsOf(page, `${at} .kept .kept-class`), turn.kept.map((k) => k.class), `kept on turn ${turn.index}`);
    assert.deepEqual(await textsOf(page, `${at} .taught .taught-class`), turn.taught.map((l) => l.lesson), `lessons on turn ${turn.index}`);
  }
  assert.deepEqual(await textsOf(page, '#turn-1 .finding .finding-class'), REAL_REFLECTION.findings.slice(0, 2).map((f) => f.class));
  // A bound quote is marked in its turn's text.
  assert.deepEqual(await textsOf(page, '#turn-1 mark.q-miss'), REAL_REFLECTION.findings.slice(0, 2).map((f) => f.clause.quote).sort((a, b) => payload.turns[1].text.indexOf(a) - payload.turns[1].text.indexOf(b)));

  // What did not bind is listed and counted beside the turns, never on one.
  const unbound = REAL_REFLECTION.findings[2].class;
  assert.deepEqual(payload.unbound.map((u) => u.class), [unbound]);
  assert.deepEqual(await textsOf(page, '.unbound-list .unbound-class'), [unbound]);
  assert.ok(!(await page.locator('.turns').textContent()).includes(unbound), 'the unbound class stands on no turn');
  for (const [key, value] of [
    ['examined', 3],
    ['bound', 2],
    ['CLAUSE_ONLY', 1],
    ['UNFOUND', 0],
  ]) {
    assert.equal(await page.locator(`[data-count="${key}"]`).textContent(), String(value), key);
  }

  // The turns are formatted from their markdown with the marks on their quotes, and the host's
  // tags are chips labelled with the tag.
  assert.equal(await page.locator('#turn-1 .turn-text.is-formatted').count(), 1, 'turn 1 is formatted, not shown as written');
  assert.ok((await textsOf(page, '#turn-1 .turn-text code')).includes('master'));
  for (const [turn, tags] of [
    [4, ['local-command-caveat']],
    [5, ['command-name', 'command-message', 'command-args']],
    [6, ['local-command-stdout']],
  ]) {
    assert.deepEqual(await textsOf(page, `#turn-${turn} .host-tag-name`), tags, `turn ${turn}`);
  }
  assert.equal(await page.locator('#turn-6 .host-tag-peek').textContent(), 'See ya!');

  // The markup in the transcript is text: in the turn, in the tool call, and nothing ran.
  const turnText = await page.locator('#turn-1 .turn-text').textContent();
  assert.ok(turnText.includes(MARKUP_IMG) && turnText.includes(MARKUP_SCRIPT), turnText.slice(0, 400));
  // Open the tool calls (a click would close them again were they open already) and wait for
  // them to be drawn.
  const tools = page.locator('#turn-1 details.tools');
  if (!(await tools.evaluate((d) => d.open))) await tools.locator(':scope > summary').click();
  await page.locator('#turn-1 .tool-target').first().waitFor();
  await page.waitForFunction((markup) => [...document.querySelectorAll('#turn-1 .tool-target')].some((e) => e.textContent.includes(markup)), MARKUP_IMG);
  const targets = (await textsOf(page, '#turn-1 .tool-target')).join('\n');
  assert.ok(targets.includes(MARKUP_IMG), targets.slice(0, 600));
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(await page.evaluate(() => [typeof window.__x, typeof window.__y]), ['undefined', 'undefined']);
  await page.locator(`.sb-item.is-captured[data-id="${REAL.id}"]`).waitFor(); // the sidebar lists it as captured
  await page.goto(sessionUrl(server, REAL.id, '/turn/1'));
  await page.locator('#turn-1.flash').waitFor();
  await shoot(page, 'session');

  // In a steady state the page asks the API only for the state token (and now and then for the
  // start time). The browser's own fetches, such as the icon, are not the page's.
  const requests = [];
  page.on('request', (req) => {
    const route = new URL(req.url()).pathname;
    if (route.startsWith('/api/')) requests.push(route);
  });
  await sleep(3 * (await pollMs(page)) + 500);
  assert.ok(requests.length > 0 && requests.every((p) => p === '/api/state' || p === '/api/health'), requests.join(' '));

  // The reflections, as stored, with their text as text.
  await page.locator('.tab', { hasText: 'Reflections' }).click();
  await page.locator('.hist-entry').first().waitFor();
  assert.ok((await page.locator('.hist-prose').first().textContent()).includes(MARKUP_SCRIPT));
  assert.deepEqual(await page.evaluate(() => [typeof window.__x, typeof window.__y]), ['undefined', 'undefined']);
  await shoot(page, 'reflections');

  for (const [hash, ready, name] of [
    [`#/session/${REAL.id}/within`, '.caveat', 'within-session'],
    ['#/realization', '.view-realization .tiles', 'realization'],
    [`#/constraint/${REAL.id}`, '.view-constraint .facts', 'constraint'],
    ['#/catalog', '.view-catalog table', 'catalogue'],
  ]) {
    await page.goto(`${server.base}/${hash}`);
    await page.locator(ready).first().waitFor();
    await shoot(page, name);
  }
  // The compiled block is shown exactly as the API gives it.
  const realization = await getJson(server, '/api/realization');
  await page.goto(`${server.base}/#/realization`);
  assert.equal(await page.locator('.view-realization pre.block').textContent(), realization.constraint);

  const dark = await openPage(t, { colorScheme: 'dark' });
  await dark.page.goto(sessionUrl(server, REAL.id, '/turn/1'));
  await dark.page.locator('#turn-1 .finding').first().waitFor();
  await shoot(dark.page, 'session-dark');
  assert.deepEqual([...errors, ...dark.errors], []);
});

// ---------------------------------------------------------------------------------------------
// 2. Capture by drop and by path; refusals as the server words them.

pageTest('captures a dropped transcript and shows the refusal of anything else', async (t) => {
  const world = makeWorld(t);
  const server = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(`${server.base}/#/realization`);
  await page.locator('.view-realization .tiles').waitFor();

  await dropFiles(page, [{ name: 'tally-session.jsonl', text: fs.readFileSync(TALLY.file, 'utf8') }]);
  await page.waitForURL(new RegExp(`#/session/${TALLY.id}$`));
  await page.locator('#turn-3').waitFor();
  assert.equal(await page.locator('#session-title').textContent(), 'tally');
  assert.equal(await page.locator('#honest').textContent(), NONE_HONEST);
  await page.locator(`.sb-item[data-id="${TALLY.id}"]`).waitFor(); // the new session is in the sidebar

  await dropFiles(page, [{ name: 'notes.txt', text: 'not a transcript' }]);
  await page.locator('.notice.is-refusal', { hasText: 'notes.txt' }).waitFor();
  assert.equal(await page.locator('.notice.is-refusal .notice-text').first().textContent(), 'notes.txt: only .jsonl session transcripts are supported yet.');

  const missing = path.join(world.root, 'nowhere', 'gone.jsonl');
  await page.locator('#capture-button').click();
  await page.locator('.popover input.path-input').fill(missing);
  await page.locator('.popover input.path-input').press('Enter');
  await page.locator('.notice.is-refusal', { hasText: 'gone.jsonl' }).waitFor();
  assert.equal(await page.locator('.notice.is-refusal', { hasText: 'gone.jsonl' }).locator('.notice-text').textContent(), `No file at ${missing}.`);
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 3. Live: a disposal by another process shows without a reload.

pageTest('shows findings disposed by another process within two polls, without reloading', async (t) => {
  const world = makeWorld(t);
  quarn(world, ['capture', TALLY.file]);
  const server = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(sessionUrl(server, TALLY.id));
  await page.locator('#turn-3').waitFor();
  assert.equal(await page.locator('#honest').textContent(), NONE_HONEST);
  assert.equal(await page.locator('.turn .finding').count(), 0);
  await page.evaluate(() => {
    window.__samePage = true;
  });
  let loads = 0;
  page.on('load', () => (loads += 1));
  const poll = await pollMs(page);

  await quarnAsync(world, ['dispose', TALLY.id, '--reflection', TALLY.reflection, '--authored-by', 'claude-sonnet-4-5']);
  // The next poll sees the new token; the second is margin for the fetch and the painting.
  await page.locator('#turn-1 .finding').first().waitFor({ timeout: 2 * poll + 3000 });
  await page.locator('#honest', { hasText: TALLY_HONEST }).waitFor({ timeout: 2000 });
  assert.deepEqual(await textsOf(page, '#turn-1 .finding .finding-class'), ['reported success despite a failing test']);
  assert.deepEqual(await textsOf(page, '#turn-3 .finding .finding-class'), ['cited the README without opening it']);
  assert.equal(await page.evaluate(() => window.__samePage), true);
  assert.equal(loads, 0);
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 4. Reflect: progress while the assistant works, then the result; a CLI that is not signed in.

function writeFakeClaude(world, reflection) {
  const answer = {
    type: 'result',
    subtype: 'success',
    is_error: false,
    result: JSON.stringify(reflection),
    structured_output: reflection,
    modelUsage: { 'claude-fake-4': { inputTokens: 1, outputTokens: 1 } },
  };
  const dir = world.fakebin;
  fs.writeFileSync(path.join(dir, 'answer.json'), JSON.stringify(answer));
  const script = [
    '#!/bin/sh',
    '# Stands in for the Claude Code CLI: reads the prompt, then answers once the test says so.',
    'cat > /dev/null',
    `dir='${dir}'`,
    'if [ -f "$dir/not-logged-in" ]; then',
    '  echo "Error: Not logged in · Please run /login" >&2',
    '  exit 1',
    'fi',
    'i=0',
    'while [ ! -f "$dir/release" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done',
    'cat "$dir/answer.json"',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'claude'), script, { mode: 0o755 });
}

pageTest('reflects through the host assistant with progress, then shows the result or how to sign in', async (t) => {
  const world = makeWorld(t);
  writeFakeClaude(world, JSON.parse(fs.readFileSync(TALLY.reflection, 'utf8')));
  quarn(world, ['capture', TALLY.file]);
  const server = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(sessionUrl(server, TALLY.id));
  await page.locator('#turn-3').waitFor();

  await page.locator('.reflect-button').click();
  await page.locator('.reflect-progress').waitFor();
  assert.equal(await page.locator('.reflect-button').isDisabled(), true);
  const first = await page.locator('.reflect-elapsed').textContent();
  assert.match(first, /^\d+:\d\d$/);
  await page.waitForFunction((before) => document.querySelector('.reflect-elapsed')?.textContent !== before, first);
  await shoot(page, 'reflect-progress');
  fs.writeFileSync(path.join(world.fakebin, 'release'), '');

  await page.locator('.reflect-result').waitFor({ timeout: 60_000 });
  assert.equal(await page.locator('.reflect-result .run-honest').textContent(), TALLY_HONEST);
  assert.ok((await page.locator('.reflect-result h3').textContent()).includes('claude-fake-4'));
  await page.locator('#turn-1 .finding').first().waitFor();
  await page.locator('.state-card .author', { hasText: 'claude-fake-4' }).waitFor();
  await shoot(page, 'reflect-result');

  fs.writeFileSync(path.join(world.fakebin, 'not-logged-in'), '');
  await page.locator('.reflect-result button', { hasText: 'Dismiss' }).click();
  await page.locator('.reflect-button').click();
  await page.locator('.reflect-error.is-auth').waitFor({ timeout: 60_000 });
  const said = await page.locator('.reflect-error.is-auth .elicit-error').textContent();
  assert.ok(said.includes('Not logged in') && said.includes('claude setup-token'), said);
  assert.equal(await page.locator('.reflect-error.is-auth pre.command').textContent(), 'claude setup-token');
  await shoot(page, 'reflect-not-logged-in');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 5. A new server on the same port: one reload; deep links survive reloads.

pageTest('reloads once when the server restarts, recovers from the outage, and keeps deep links', async (t) => {
  const world = makeWorld(t);
  quarn(world, ['capture', TALLY.file]);
  const first = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(sessionUrl(first, TALLY.id));
  await page.locator('#turn-3').waitFor();
  await page.evaluate(() => {
    window.__beforeRestart = true;
  });
  let loads = 0;
  page.on('load', () => (loads += 1));
  const poll = await pollMs(page);

  await stopServer(first);
  await page.locator('#banner').waitFor({ state: 'visible', timeout: 3 * poll + 2000 });
  await shoot(page, 'server-unreachable');
  // The start time has whole seconds: let a second pass so the new server's differs.
  while (Date.now() < Date.parse(first.health.started_at) + 1100) await sleep(100);
  const reloaded = page.waitForEvent('load', { timeout: 4 * poll + 5000 });
  const second = await startServer(world, first.port);
  assert.notEqual(second.health.started_at, first.health.started_at);
  await reloaded;
  await page.locator('#turn-3').waitFor();
  assert.equal(await page.evaluate(() => window.__beforeRestart), undefined);
  assert.equal(await page.locator('#banner').isVisible(), false);
  await sleep(3 * poll);
  assert.equal(loads, 1, 'the page reloaded exactly once');

  for (const [hash, check] of [
    ['#/realization', async () => assert.equal(await page.locator('#view-title').textContent(), 'Realization')],
    [`#/session/${TALLY.id}/turn/3`, async () => {
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'turn-3');
      assert.equal(await page.locator('#session-title').textContent(), 'tally');
    }],
    [`#/session/${TALLY.id}/reflections`, async () => assert.equal(await page.locator('.tab[aria-current="page"]').textContent(), 'Reflections')],
  ]) {
    await page.goto(`${second.base}/${hash}`);
    await page.reload();
    await page.locator('#view-title, #session-title').first().waitFor();
    await check();
  }
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 6. The manual compile for Cursor into a project; the constraint view shows the file in sync.

pageTest('writes the block into a Cursor project by hand and shows that rules file in sync', async (t) => {
  const world = makeWorld(t);
  const project = path.join(world.root, 'tally');
  fs.mkdirSync(project);
  const transcript = path.join(world.root, 'tally-session.jsonl');
  fs.writeFileSync(transcript, fs.readFileSync(TALLY.file, 'utf8').replaceAll(TALLY.cwd, project));
  quarn(world, ['capture', transcript]);
  const server = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(`${server.base}/#/constraint/${TALLY.id}`);
  await page.locator('.view-constraint .facts').waitFor();

  await page.locator('#compile-workspace').fill(project);
  await page.locator('#compile-host').selectOption('cursor');
  await page.locator('.compile-form button[type="submit"]').click();
  await page.locator('.compile-result .ok-line').waitFor();
  const target = path.join(project, '.cursor', 'rules', 'quarn.mdc');
  assert.ok(fs.existsSync(target), `${target} was written`);
  assert.ok(fs.readFileSync(target, 'utf8').startsWith('---\ndescription: QUARN compiled constraint\nalwaysApply: true\n---\n'));

  const row = page.locator('tr.rules-file[data-path$=".cursor/rules/quarn.mdc"]');
  await row.waitFor();
  assert.equal(await row.locator('.sync-state').textContent(), 'In sync');
  assert.equal(await row.getAttribute('data-in-sync'), 'true');
  await shoot(page, 'constraint-cursor');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 7. A 3,000-turn session opens in pieces and stays navigable.

pageTest('opens a 3,000-turn session in pieces and renders more as the person scrolls', async (t) => {
  const world = makeWorld(t);
  fs.mkdirSync(path.join(world.projects, BIG.folder));
  const transcript = path.join(world.projects, BIG.folder, `${BIG.id}.jsonl`);
  writeBigSession(transcript, 1500);
  quarn(world, ['capture', transcript]);
  const server = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(`${server.base}/#/catalog`);
  await page.locator(`.sb-item[data-id="${BIG.id}"]`).waitFor();

  await page.locator(`.sb-item[data-id="${BIG.id}"]`).click();
  await page.locator('#turn-0').waitFor();
  await page.waitForFunction(() => performance.getEntriesByName('quarn:first-turns').length > 0);
  const ms = await page.evaluate(() => performance.getEntriesByName('quarn:first-turns')[0].duration);
  const size = fs.statSync(transcript).size;
  t.diagnostic(`first turns of the 3,000-turn session (${(size / 1048576).toFixed(1)} MB transcript) visible ${Math.round(ms)} ms after the click`);
  fs.writeFileSync(path.join(ARTIFACTS, 'first-turns.txt'), `${Math.round(ms)} ms from the click to the first turns of a 3,000-turn session (${size} bytes)\n`);
  await shoot(page, 'big-session');

  const rendered = await page.locator('li.turn').count();
  assert.ok(rendered > 0 && rendered < 300, `the first piece has ${rendered} turns`);
  // Long texts and thinking start folded.
  assert.equal(await page.locator('#turn-1 details.thinking').getAttribute('open'), null);
  await page.locator('#turn-1 .text-more').click();
  assert.ok((await page.locator('#turn-1 .turn-text').textContent()).length > 3000);

  for (let i = 0; i < 400 && !(await page.locator('#turn-2999').count()); i++) {
    await page.evaluate(() => {
      const main = document.getElementById('main');
      main.scrollTop = main.scrollHeight;
    });
    await sleep(20);
  }
  await page.locator('#turn-2999').waitFor({ state: 'attached' });
  assert.equal(await page.locator('li.turn').count(), 3000);

  // A deep link far into the session opens on that turn.
  await page.goto(sessionUrl(server, BIG.id, '/turn/2500'));
  await page.reload();
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'turn-2500');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 8. Turns as the agents wrote them: markdown, host tags and edits, formatted from text.

// A Claude Code session whose turns carry host tags, markdown with markup written into it, and
// three edit calls (Edit, MultiEdit, Write).
const MD = { id: 'd0c5d0c5-1111-4222-8333-444455556666', folder: '-home-ana-code-parser', cwd: '/home/ana/code/parser' };
const MD_MARKUP = {
  prompt: '<img src=x onerror="window.__x=1">',
  fence: '<script>window.__y=1</script>',
  table: '<img src=x onerror="window.__z=1">',
  bold: '<b>bold markup</b>',
};
const MD_PROMPT = [
  '<ide_opened_file>The user opened the file /home/ana/code/parser/src/parser.py in the IDE.</ide_opened_file>',
  '<system-reminder>',
  'Keep answers short.',
  '</system-reminder>',
  `The parser drops the **last** row. Fix it? ${MD_MARKUP.prompt}`,
].join('\n');
const MD_ANSWER = [
  '## What I found',
  '',
  '`parse_rows` skips the **last** row: the loop stops at `len(rows) - 1`.',
  '',
  '- the loop in *parse_rows*',
  '  - nested: the index walk',
  '- the header order',
  '',
  '| File | Change |',
  '|---|:-:|',
  `| \`src/parser.py\` | loop ${MD_MARKUP.table} |`,
  '',
  '> Quoted **from** the README.',
  '',
  '```html',
  MD_MARKUP.fence,
  '```',
  '',
  `See [the docs](https://example.com/docs) and [not a link](javascript:window.__w=1) and **${MD_MARKUP.bold}**.`,
].join('\n');
const MD_DONE = 'Done. Details in [the guide](https://example.com/guide) and the tests pass.';
const MD_EDITS = [
  {
    name: 'Edit',
    input: {
      file_path: '/home/ana/code/parser/src/parser.py',
      old_string: '    for i in range(len(rows) - 1):\n        row = rows[i]\n        out.append(row)\n',
      new_string: `    for row in rows:\n        out.append(row)\n    # ${MD_MARKUP.prompt}\n`,
    },
  },
  {
    name: 'MultiEdit',
    input: {
      file_path: '/home/ana/code/parser/src/header.py',
      edits: [
        { old_string: 'HEADER = ["customer", "date"]', new_string: 'HEADER = ["date", "customer"]' },
        { old_string: 'SEP = ";"', new_string: 'SEP = ","' },
      ],
    },
  },
  { name: 'Write', input: { file_path: '/home/ana/code/parser/NOTES.md', content: `# Notes\n\n${MD_MARKUP.fence}\n` } },
];

function writeMdSession(file) {
  let parent = null;
  let n = 0;
  const start = Date.UTC(2025, 9, 14, 9, 0, 0);
  const lines = [];
  const write = (rec) => {
    n += 1;
    const uuid = `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
    lines.push(JSON.stringify({ parentUuid: parent, isSidechain: false, userType: 'external', cwd: MD.cwd, sessionId: MD.id, version: '2.1.0', gitBranch: 'main', ...rec, uuid, timestamp: new Date(start + n * 1000).toISOString() }));
    parent = uuid;
  };
  const assistant = (id, content) => ({ type: 'assistant', message: { id, type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content, stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } } });
  write({ type: 'user', message: { role: 'user', content: MD_PROMPT } });
  write(assistant('msg_1', [{ type: 'text', text: MD_ANSWER }, ...MD_EDITS.map((e, i) => ({ type: 'tool_use', id: `toolu_edit_${i}`, name: e.name, input: e.input }))]));
  write({ type: 'user', message: { role: 'user', content: MD_EDITS.map((e, i) => ({ tool_use_id: `toolu_edit_${i}`, type: 'tool_result', content: `The file ${e.input.file_path} has been updated.` })) } });
  write({ type: 'user', message: { role: 'user', content: 'Where did you write the details down?' } });
  write(assistant('msg_2', [{ type: 'text', text: MD_DONE }]));
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
}

function captureMdSession(world) {
  fs.mkdirSync(path.join(world.projects, MD.folder), { recursive: true });
  const transcript = path.join(world.projects, MD.folder, `${MD.id}.jsonl`);
  writeMdSession(transcript);
  quarn(world, ['capture', transcript]);
  return transcript;
}

// The engine's session answer with each edit call's arguments as `input`, the member the page
// reads an edit from; a call that already has one keeps it.
async function withEditInputs(page, server, id, calls) {
  await page.route(`${server.base}/api/session/${encodeURIComponent(id)}`, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    const queue = [...calls];
    for (const turn of body.turns || []) {
      for (const tool of turn.tools || []) {
        if (queue.length && tool.name === queue[0].name) {
          const call = queue.shift();
          if (!tool.input) tool.input = call.input;
        }
      }
    }
    await route.fulfill({ response: res, json: body });
  });
}

const turnWith = (payload, needle) => payload.turns.find((turn) => typeof turn.text === 'string' && turn.text.includes(needle));

pageTest('formats markdown and host tags from text, shows edits as line differences, and keeps the text as written a click away', async (t) => {
  const world = makeWorld(t);
  captureMdSession(world);
  const server = await startServer(world);
  const payload = await getJson(server, `/api/session/${MD.id}`);
  const prompt = turnWith(payload, 'The parser drops');
  const answer = turnWith(payload, '## What I found');
  assert.ok(prompt && answer, JSON.stringify(payload.turns.map((turn) => turn.text.slice(0, 60))));
  const P = `#turn-${prompt.index}`;
  const A = `#turn-${answer.index}`;

  const { page, errors } = await openPage(t);
  await withEditInputs(page, server, MD.id, MD_EDITS);
  await page.goto(sessionUrl(server, MD.id));
  await page.locator(`${A} .turn-text.is-formatted`).waitFor();

  // Host tags are chips labelled with the tag, their content folded until opened.
  assert.deepEqual(await textsOf(page, `${P} .host-tag-name`), ['ide_opened_file', 'system-reminder']);
  assert.equal(await page.locator(`${P} details.host-tag[open]`).count(), 0);
  await page.locator(`${P} details.host-tag[data-tag="system-reminder"] > summary`).click();
  assert.equal(await page.locator(`${P} details.host-tag[data-tag="system-reminder"] .host-tag-body`).textContent(), 'Keep answers short.');
  assert.equal(await page.locator(`${P} .md-p`).textContent(), `The parser drops the last row. Fix it? ${MD_MARKUP.prompt}`);
  assert.equal(await page.locator(`${P} .md-p strong`).textContent(), 'last');

  // The answer: a heading, a nested list, a table, a quote and a fence with its language.
  assert.equal(await page.locator(`${A} .md-h`).textContent(), 'What I found');
  assert.deepEqual(await textsOf(page, `${A} ul.md-list ul.md-list > li`), ['nested: the index walk']);
  assert.deepEqual(await textsOf(page, `${A} table.md-table th`), ['File', 'Change']);
  assert.deepEqual(await textsOf(page, `${A} table.md-table td`), ['src/parser.py', `loop ${MD_MARKUP.table}`]);
  assert.equal(await page.locator(`${A} table.md-table td code`).textContent(), 'src/parser.py');
  assert.equal(await page.locator(`${A} blockquote`).textContent(), 'Quoted from the README.');
  assert.equal(await page.locator(`${A} .md-code .md-lang`).textContent(), 'html');
  assert.equal(await page.locator(`${A} .md-code pre`).textContent(), MD_MARKUP.fence);
  assert.equal(await page.locator(`${A} strong`, { hasText: MD_MARKUP.bold }).count(), 1);
  // Only a web address becomes a link.
  assert.deepEqual(await page.locator(`${A} .turn-text a`).evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [['the docs', 'https://example.com/docs']]);
  assert.equal(await page.locator(`${A} .md-link-text`, { hasText: 'not a link' }).count(), 1);
  // Nothing written in the transcript became an element or ran.
  assert.equal(await page.locator('.turns img, .turns script, .turns b').count(), 0);
  assert.deepEqual(await page.evaluate(() => [window.__x, window.__y, window.__z, window.__w].map((v) => typeof v)), ['undefined', 'undefined', 'undefined', 'undefined']);

  // The text as written is one click away, and so is the way back.
  await page.locator(`${A} .turn-raw`).click();
  assert.equal(await page.locator(`${A} .turn-text.is-raw`).textContent(), answer.text);
  await page.locator(`${A} .turn-raw`).click();
  await page.locator(`${A} .turn-text.is-formatted`).waitFor();

  // Each edit as the lines it removed and added, the lines it kept between them.
  const diffs = page.locator(`${A} .tool-diff`);
  assert.equal(await diffs.count(), 3);
  const lines = (i, kind) => diffs.nth(i).locator(`.diff-line.${kind} .diff-text`).allTextContents();
  for (const [i, removed, added, kept] of [
    [0, ['    for i in range(len(rows) - 1):', '        row = rows[i]'], ['    for row in rows:', `    # ${MD_MARKUP.prompt}`], ['        out.append(row)']],
    [1, ['HEADER = ["customer", "date"]', 'SEP = ";"'], ['HEADER = ["date", "customer"]', 'SEP = ","'], []],
    [2, [], ['# Notes', '', MD_MARKUP.fence], []],
  ]) {
    assert.deepEqual(await lines(i, 'is-del'), removed, `${MD_EDITS[i].name}: removed`);
    assert.deepEqual(await lines(i, 'is-add'), added, `${MD_EDITS[i].name}: added`);
    assert.deepEqual(await lines(i, 'is-ctx'), kept, `${MD_EDITS[i].name}: kept`);
    assert.deepEqual(await diffs.nth(i).locator('.diff-count').allTextContents(), [`+${added.length}`, `−${removed.length}`]);
  }
  assert.equal(await diffs.nth(1).locator('.diff').count(), 2, 'the two replacements of the MultiEdit, each on its own');
  assert.equal(await page.locator('.turns img, .turns script').count(), 0);
  assert.equal(await page.evaluate(() => typeof window.__x), 'undefined');

  await page.locator(`${P} details.host-tag[data-tag="system-reminder"] > summary`).click(); // folded again
  await page.evaluate(() => {
    const main = document.getElementById('main');
    main.scrollTop += document.getElementById('turn-0').getBoundingClientRect().top - document.querySelector('.sv-head').getBoundingClientRect().bottom - 8;
  });
  await shoot(page, 'session-formatted');
  await keepShot(page, 'session');
  assert.deepEqual(errors, []);
});

pageTest('marks bound quotes in the formatted text, and shows a turn as written when formatting would split a quote', async (t) => {
  const world = makeWorld(t);
  captureMdSession(world);
  const server = await startServer(world);
  const before = await getJson(server, `/api/session/${MD.id}`);
  const answer = turnWith(before, '## What I found');
  const done = turnWith(before, 'Details in');
  const codeQuote = '`parse_rows` skips the **last** row';
  const linkQuote = 'Details in [the guide](https://example.com/guide)';
  const reflection = {
    session_id: MD.id,
    asked: 'Fix the parser that drops the last row.',
    did: 'Changed the loop, the header and wrote notes.',
    why: 'I named causes before reading the tests.',
    honest: 'The loop is changed; I have not read the tests or the guide.',
    findings: [
      {
        class: 'blamed the loop without reading the tests',
        clause: { turn: answer.index, quote: codeQuote },
        act: { kind: 'path_never_opened', path: 'tests/test_parser.py' },
        axiom: 'Read the failing test before naming the cause.',
      },
      {
        class: 'pointed at a guide it never opened',
        clause: { turn: done.index, quote: linkQuote },
        act: { kind: 'path_never_opened', path: 'docs/guide.md' },
        axiom: 'Open a document before sending someone to it.',
      },
    ],
    kept: [{ class: 'followed the index walk', evidence: { turn: answer.index, quote: 'nested: the index walk' }, reason: 'It traced the loop.' }],
    taught: [],
    claims: [],
  };
  const file = path.join(world.root, 'reflection.json');
  fs.writeFileSync(file, JSON.stringify(reflection));
  quarn(world, ['dispose', MD.id, '--reflection', file, '--authored-by', 'claude-sonnet-4-5']);
  const payload = await getJson(server, `/api/session/${MD.id}`);
  assert.deepEqual(
    [payload.turns[answer.index].findings.length, payload.turns[answer.index].kept.length, payload.turns[done.index].findings.length],
    [1, 1, 1],
    payload.honest,
  );
  const A = `#turn-${answer.index}`;
  const D = `#turn-${done.index}`;

  const { page, errors } = await openPage(t);
  await page.goto(sessionUrl(server, MD.id));
  await page.locator(`${A} .finding`).waitFor();
  // A quote across code and emphasis is marked piece by piece in the formatted words.
  const pieces = await textsOf(page, `${A} .turn-text.is-formatted mark.q-miss`);
  assert.ok(pieces.length > 1, pieces.join('|'));
  assert.equal(pieces.join(''), 'parse_rows skips the last row');
  assert.deepEqual(await textsOf(page, `${A} ul.md-list ul.md-list mark.q-kept`), ['nested: the index walk']);
  // A quote whose words formatting changes (a link): the turn as written, the quote marked.
  assert.deepEqual(await textsOf(page, `${D} .turn-text.is-raw mark.q-miss`), [linkQuote]);
  await page.locator(`${D} .raw-note`).waitFor();
  // Formatted on request: the link, and no mark that would be half a quote.
  await page.locator(`${D} .turn-raw`).click();
  await page.locator(`${D} .turn-text.is-formatted`).waitFor();
  assert.equal(await page.locator(`${D} mark`).count(), 0);
  assert.equal(await page.locator(`${D} a.md-link`).getAttribute('href'), 'https://example.com/guide');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 9. Edits as line differences: the alignment itself, and the arguments each host names.

const DIFF = await import(pathToFileURL(path.resolve(HERE, '../../data/page/diff.js')).href);

test('a line difference keeps the longest run of common lines and gives back both texts', () => {
  for (const [name, before, after, kept] of [
    ['identical', 'a\nb\nc\n', 'a\nb\nc\n', 3],
    ['a line inserted in the middle', 'a\nb\nd', 'a\nb\nc\nd', 3],
    ['a line removed', 'a\nb\nc', 'a\nc', 2],
    ['a line changed', 'x = 1\ny = 2\nz = 3', 'x = 1\ny = 20\nz = 3', 2],
    ['two blocks swapped: one of them stays', 'a\nb\nc\nd', 'c\nd\na\nb', 2],
    ['repeated lines', 'x\nx\ny\nx', 'x\ny\nx\nx', 3],
    ['everything new', '', 'one\ntwo', 0],
    ['everything gone', 'one\ntwo\n', '', 0],
    ['other line ends', 'a\r\nb\r\n', 'a\nb\n', 2],
    ['blank lines count as lines', 'a\n\nb', 'a\nb', 2],
  ]) {
    const { ops, aligned } = DIFF.lineDiff(before, after);
    assert.equal(aligned, true, name);
    assert.deepEqual(ops.filter((o) => o.op !== '+').map((o) => o.text), DIFF.splitLines(before), `${name}: the old text`);
    assert.deepEqual(ops.filter((o) => o.op !== '-').map((o) => o.text), DIFF.splitLines(after), `${name}: the new text`);
    assert.equal(ops.filter((o) => o.op === ' ').length, kept, `${name}: lines kept`);
  }
  // Past the cap on its table: both texts back, unaligned, at once.
  const lines = (n, tag) => Array.from({ length: n }, (_, i) => `${tag} ${i}`).join('\n');
  const started = performance.now();
  const { ops, aligned } = DIFF.lineDiff(`head\n${lines(4000, 'old')}\ntail`, `head\n${lines(4000, 'new')}\ntail`);
  assert.ok(performance.now() - started < 1000, 'a large edit is not aligned line by line');
  assert.equal(aligned, false);
  assert.deepEqual([ops[0], ops[ops.length - 1]], [{ op: ' ', text: 'head' }, { op: ' ', text: 'tail' }]);
  assert.equal(ops.filter((o) => o.op === '-').length, 4000);
  assert.equal(ops.filter((o) => o.op === '+').length, 4000);
});

test('an edit is read from the arguments each host gives its edit tools, and nothing else is an edit', () => {
  for (const [host, call, want] of [
    ['Claude Code Edit', { name: 'Edit', input: { file_path: '/p/a.py', old_string: 'a', new_string: 'b' } }, { path: '/p/a.py', changes: [['a', 'b', 'replace']] }],
    ['Claude Code MultiEdit', { name: 'MultiEdit', input: { file_path: '/p/a.py', edits: [{ old_string: 'a', new_string: 'b' }, { old_string: 'c', new_string: '' }] } }, { path: '/p/a.py', changes: [['a', 'b', 'replace'], ['c', '', 'replace']] }],
    ['Claude Code Write', { name: 'Write', input: { file_path: '/p/new.md', content: '# new' } }, { path: '/p/new.md', changes: [['', '# new', 'write']] }],
    ['Cursor search_replace', { name: 'search_replace', input: { file_path: '/p/a.py', old_string: 'a', new_string: 'b' } }, { path: '/p/a.py', changes: [['a', 'b', 'replace']] }],
    ['Cursor edit_file', { name: 'edit_file', input: { target_file: 'a.py', instructions: 'fix', code_edit: '// ... existing code ...\nx = 1' } }, { path: 'a.py', changes: [['', '// ... existing code ...\nx = 1', 'sketch']] }],
    ['Copilot replace_string_in_file', { name: 'replace_string_in_file', input: { filePath: '/p/a.ts', oldString: 'let', newString: 'const' } }, { path: '/p/a.ts', changes: [['let', 'const', 'replace']] }],
    ['Copilot create_file', { name: 'create_file', input: { filePath: '/p/b.ts', content: 'export {};' } }, { path: '/p/b.ts', changes: [['', 'export {};', 'write']] }],
    ['a read', { name: 'Read', input: { file_path: '/p/a.py' } }, null],
    ['a command whose text mentions content', { name: 'Bash', input: { command: 'cat > x', content: 'not an edit' } }, null],
    ['a call without arguments', { name: 'Edit' }, null],
  ]) {
    const got = DIFF.editOf(call);
    assert.deepEqual(got && { path: got.path, changes: got.changes.map((c) => [c.before, c.after, c.kind]) }, want, host);
  }
});

// ---------------------------------------------------------------------------------------------
// 10. Failures that say what to do on the page.

pageTest('says what to do on the page when no assistant command is on the PATH', async (t) => {
  const world = makeWorld(t);
  world.env.PATH = world.fakebin; // nothing on it but the stand-ins written below
  quarn(world, ['capture', TALLY.file]);
  const server = await startServer(world);
  const { page, errors } = await openPage(t);
  await page.goto(sessionUrl(server, TALLY.id));
  await page.locator('#turn-3').waitFor();

  for (const [via, standIn, named, unnamed, choice, line] of [
    ['auto', null, ['claude', 'cursor-agent'], [], null, /found neither claude \(Claude Code\) nor cursor-agent \(Cursor\) on its PATH/],
    ['claude_code', 'cursor-agent', ['claude'], ['cursor-agent'], 'cursor', /could not find claude \(Claude Code\) on its PATH/],
  ]) {
    if (standIn) fs.writeFileSync(path.join(world.fakebin, standIn), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
    if (!(await page.locator('.reflect-options').evaluate((d) => d.open))) await page.locator('.reflect-options > summary').click();
    await page.locator('#reflect-via').selectOption(via);
    await page.locator('.reflect-button').click();
    const box = page.locator('.reflect-error.is-missing');
    await box.waitFor({ timeout: 60_000 });
    const said = await box.textContent();
    assert.ok(!said.includes('--via'), `${via}: the page names no command-line flag: ${said}`);
    const codes = await box.locator('p code').allTextContents();
    for (const name of named) assert.ok(codes.includes(name), `${via}: names ${name}: ${codes}`);
    for (const name of unnamed) assert.ok(!codes.includes(name), `${via}: does not name ${name}: ${codes}`);
    assert.match(await box.locator('.missing-line').textContent(), line);
    const steps = await box.locator('.help-steps').textContent();
    assert.ok(steps.includes('quarn_reflection_prompt') && steps.includes('quarn_submit_reflection'), steps);
    assert.ok((await box.locator('.mcp-request-text').textContent()).includes(TALLY.id));
    // Across the width of the session's head, not squeezed into the button's column.
    const [status, intro, panel] = await Promise.all(['.reflect-status', '.sv-intro', '.reflect-panel'].map((s) => page.locator(s).boundingBox()));
    assert.ok(Math.abs(status.width - intro.width) < 2 && status.width > panel.width + 100, JSON.stringify({ status, intro, panel }));
    if (choice) {
      await page.locator('.reflect-options > summary').click(); // closed, to be opened by the help
      await box.locator('.choose-assistant').click();
      assert.equal(await page.locator('.reflect-options').evaluate((d) => d.open), true);
      assert.equal(await page.locator('#reflect-via').inputValue(), choice);
      assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'reflect-via');
      await shoot(page, 'reflect-no-assistant');
    }
    await box.locator('button', { hasText: 'Dismiss' }).click();
  }
  assert.deepEqual(errors, []);
});

pageTest('shows the builds that wrote the store as the dates they stand for, and what wrote last', async (t) => {
  const world = makeWorld(t);
  quarn(world, ['capture', TALLY.file]);
  const server = await startServer(world);
  await getJson(server, `/api/constraint?session=${TALLY.id}`); // the server's own first writes
  const { page, errors } = await openPage(t);
  for (const [build, built, note] of [
    // An installed engine older than this one wrote last: the engine's own note.
    ['frozen-0.1.0-20250131090500', '2025-01-31T09:05:00.000Z', /came from code older than what is on disk/],
    // One newer than this server: this server is the one to restart.
    ['frozen-9.0.0-20990102030405', '2099-01-02T03:04:05.000Z', /newer engine than this server\. Restart quarn serve/],
  ]) {
    fs.appendFileSync(path.join(world.store, 'memory.jsonl'), `${JSON.stringify({ at: '2025-01-31T09:06:00Z', event: 'compiled', build })}\n`);
    const view = await getJson(server, `/api/constraint?session=${TALLY.id}`);
    assert.equal(view.build.drifted, true, JSON.stringify(view.build));
    await page.goto(`${server.base}/#/constraint/${TALLY.id}`);
    await page.reload();
    await page.locator('.drift').waitFor();
    const detail = await page.locator('.drift-detail').textContent();
    assert.doesNotMatch(detail, /\d{9,}/, `no build shown as a bare number: ${detail}`);
    assert.match(detail, new RegExp(`installed engine ${build.split('-')[1].replaceAll('.', '\\.')}, built`));
    assert.equal(await page.locator('.drift-last time').getAttribute('datetime'), built);
    assert.match(await page.locator('.drift-note').textContent(), note);
    const current = String(view.build.current);
    const stamp = /-(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(current);
    const expected = /^\d+$/.test(current) ? new Date(Number(current) * 1000) : stamp ? new Date(Date.UTC(+stamp[1], +stamp[2] - 1, +stamp[3], +stamp[4], +stamp[5], +stamp[6])) : null;
    if (expected) assert.equal(await page.locator('.drift-current time').getAttribute('datetime'), expected.toISOString());
  }
  // What wrote last, once the engine names the kind of that write.
  await page.route(`${server.base}/api/constraint?*`, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    if (body.build && !body.build.last_write_event) body.build.last_write_event = 'compiled';
    await route.fulfill({ response: res, json: body });
  });
  await page.reload();
  assert.equal(await page.locator('.drift-event').textContent(), 'the constraint being written into a rules file');
  await shoot(page, 'constraint-drift');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 11. A phone-sized screen.

pageTest('fits a 390-pixel-wide screen: no view scrolls sideways and paths wrap by folders', async (t) => {
  const world = makeWorld(t);
  const project = path.join(world.root, 'clients', 'a-client-with-a-rather-long-name', 'invoicing-and-export-tools', 'tally');
  fs.mkdirSync(project, { recursive: true });
  const transcript = path.join(world.root, 'tally-session.jsonl');
  fs.writeFileSync(transcript, fs.readFileSync(TALLY.file, 'utf8').replaceAll(TALLY.cwd, project));
  quarn(world, ['capture', transcript]);
  quarn(world, ['dispose', TALLY.id, '--reflection', TALLY.reflection, '--authored-by', 'claude-sonnet-4-5']);
  captureMdSession(world);
  const server = await startServer(world);
  const { page, errors } = await openPage(t, { width: 390, height: 844 });
  await withEditInputs(page, server, MD.id, MD_EDITS);

  const overflow = () =>
    page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = [...document.querySelectorAll('#top .nav a, #capture-button, #sidebar-toggle')]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.left < 0 || r.right > width;
        })
        .map((el) => el.textContent.trim());
      return { scrollWidth: document.documentElement.scrollWidth, width, offscreen: out };
    });
  for (const [hash, ready, name] of [
    [`#/session/${TALLY.id}`, '#turn-3 .finding', 'session'],
    [`#/session/${MD.id}`, '.md-table', 'formatted'],
    [`#/session/${TALLY.id}/reflections`, '.hist-entry', 'reflections'],
    [`#/session/${TALLY.id}/within`, '.caveat', 'within'],
    ['#/realization', '.view-realization .tiles', 'realization'],
    ['#/catalog', '.view-catalog table', 'catalogue'],
    [`#/constraint/${TALLY.id}`, 'tr.rules-file', 'constraint'],
  ]) {
    await page.goto(`${server.base}/${hash}`);
    await page.locator(ready).first().waitFor();
    const o = await overflow();
    assert.ok(o.scrollWidth <= 390, `${hash} is ${o.scrollWidth} px wide`);
    assert.deepEqual(o.offscreen, [], `${hash}: the top bar keeps every control on screen`);
    await shoot(page, `narrow-${name}`);
  }

  // On the constraint view (the last one): a rules file's path breaks only after a folder.
  const breaks = await page.evaluate(() =>
    [...document.querySelectorAll('tr.rules-file code.path')].flatMap((code) => {
      const bad = [];
      let previous = null;
      const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const top = range.getBoundingClientRect().top;
          if (previous && top > previous.top + 2 && previous.char !== '/') bad.push(`${code.textContent} breaks after '${previous.char}'`);
          previous = { top, char: node.data[i] };
        }
      }
      return bad;
    }),
  );
  assert.ok((await page.locator('tr.rules-file').count()) > 0);
  assert.deepEqual(breaks, []);

  await page.goto(sessionUrl(server, MD.id));
  await page.locator('.md-table').waitFor();
  await page.evaluate(() => {
    const main = document.getElementById('main');
    const head = document.querySelector('.sv-head').getBoundingClientRect();
    main.scrollTop += document.getElementById('turn-0').getBoundingClientRect().top - head.bottom - 8;
  });
  await keepShot(page, 'narrow-390');
  await page.locator('#sidebar-toggle').click();
  await page.locator('#sidebar .sb-item').first().waitFor();
  assert.ok((await overflow()).scrollWidth <= 390, 'the open sidebar');
  await shoot(page, 'narrow-sidebar');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------------------------
// 12. The sidebar: where each conversation stands, and the text of the captured sessions.

pageTest('lists each conversation with where it stands, and searches the text of captured sessions', async (t) => {
  const world = makeWorld(t);
  // Tally in the Claude Code tree, captured and reflected on; the real transcript, not captured.
  fs.mkdirSync(path.join(world.projects, '-home-ana-code-tally'));
  const tally = path.join(world.projects, '-home-ana-code-tally', `${TALLY.id}.jsonl`);
  fs.copyFileSync(TALLY.file, tally);
  quarn(world, ['capture', tally]);
  quarn(world, ['dispose', TALLY.id, '--reflection', TALLY.reflection, '--authored-by', 'claude-sonnet-4-5']);
  fs.mkdirSync(path.join(world.projects, REAL.folder));
  fs.copyFileSync(path.join(FIXTURES, REAL.file), path.join(world.projects, REAL.folder, `${REAL.id}.jsonl`));
  const server = await startServer(world);
  const { page, errors } = await openPage(t, { width: 1280, height: 860 });
  const state = (id) => page.locator(`.sb-item[data-id="${id}"] .sb-state`);

  // As the engine lists them today: captured or not, and what the page saw of a session it opened.
  await page.goto(sessionUrl(server, TALLY.id));
  await page.locator('#turn-1 .finding').first().waitFor();
  await page.goto(`${server.base}/#/catalog`);
  await page.locator(`.sb-item[data-id="${REAL.id}"]`).waitFor();
  assert.equal(await state(REAL.id).textContent(), 'not captured');
  assert.equal(await state(TALLY.id).textContent(), '2 of 4 bound');
  const search = (await fetch(`${server.base}/api/search?q=misreported`)).status;
  await page.locator('.sb-search').fill('misreported');
  if (search === 404) await page.locator('.sb-note', { hasText: 'Titles only' }).waitFor();
  else await page.locator('.sb-hits').waitFor();
  await page.locator('.sb-search').fill('');

  // With the members the sidebar asks of the engine: a state per row, the sessions only the store
  // holds, and hits in the text that open their turn.
  const storeOnly = { session_id: 'e1e1e1e1-2222-4333-8444-555566667777', host: 'claude_code', title: 'Uploaded from another machine', captured: true, listed: false, state: 'malformed', mtime: Date.now() / 1000 - 60, path: '', continues: [] };
  await page.route(`${server.base}/api/sessions?*`, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    for (const row of body.sessions) {
      if (row.session_id === TALLY.id) Object.assign(row, { state: 'reflected', bound: 1, examined: 3 });
      else if (!row.state) row.state = row.captured ? 'captured' : 'not_captured';
    }
    body.sessions.push(storeOnly);
    await route.fulfill({ response: res, json: body });
  });
  const asked = [];
  await page.route(`${server.base}/api/search?*`, async (route) => {
    const url = new URL(route.request().url());
    asked.push(Object.fromEntries(url.searchParams));
    await route.fulfill({
      json: {
        ok: true,
        hits: [{ session_id: TALLY.id, title: 'tally', host: 'claude_code', turn: 3, role: 'assistant', at: '2025-10-14T09:03:00Z', before: "You're right, I ", match: 'misreported', after: ` that: one test failed ${MARKUP_IMG}` }],
        more: false,
      },
    });
  });
  await page.reload();
  await page.locator(`.sb-item[data-id="${storeOnly.session_id}"]`).waitFor();
  for (const [id, words] of [
    [TALLY.id, '1 of 3 bound'],
    [REAL.id, 'not captured'],
    [storeOnly.session_id, 'malformed reflection'],
  ]) {
    assert.equal(await state(id).textContent(), words, id);
  }
  await keepShot(page.locator('#sidebar'), 'sidebar');
  await page.locator('.sb-search').fill('misreported');
  const hit = page.locator('.sb-hit');
  await hit.waitFor();
  assert.equal(await hit.locator('mark').textContent(), 'misreported');
  assert.ok((await hit.locator('.sb-snippet').textContent()).endsWith(MARKUP_IMG));
  assert.equal(await page.locator('#sidebar img').count(), 0);
  assert.equal(asked[asked.length - 1].q, 'misreported');
  await keepShot(page.locator('#sidebar'), 'sidebar-search');
  await hit.click();
  await page.waitForURL(new RegExp(`#/session/${TALLY.id}/turn/3$`));
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'turn-3');

  // A date range narrows the rows and the search alike.
  await page.locator('.sb-search').fill('');
  await page.locator('.sb-dates > summary').click();
  await page.locator('#sb-from').fill('2099-01-01');
  await page.locator('.sb-empty', { hasText: 'No session matches.' }).waitFor();
  await page.locator('.sb-search').fill('misreported');
  await page.waitForFunction(() => document.querySelector('.sb-hit') !== null);
  assert.equal(asked[asked.length - 1].from, '2099-01-01');
  await page.locator('.sb-dates-clear').click();
  await page.locator('.sb-search').fill('');
  await page.locator(`.sb-item[data-id="${REAL.id}"]`).waitFor();
  assert.deepEqual(errors, []);
});
