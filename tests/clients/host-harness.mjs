// What hosts.test.mjs and bench-hosts.mjs share: the real host CLIs pinned in package.json
// (Claude Code, GitHub Copilot CLI), a temporary HOME with the engine installed the way a person
// installs it (cmake/install.sh, then `quarn install` in the project), and bounded runs of the
// hosts against the mock model (mock-model.mjs).

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { engineProblem } from './engine.mjs';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '../..');
const MODULES = path.join(HERE, 'node_modules');

// ---------------------------------------------------------------------------------------------
// The programs

// The native executable a host package ships for this machine, or null. The packages' own entry
// points (`claude.exe` copied in by a postinstall script, Copilot's `npm-loader.js`) need that
// script to have run or a node new enough for the loader; the native files need neither.
function nativeHost(packageBase, file) {
  const arch = process.arch;
  const glibc = !!process.report?.getReport?.().header?.glibcVersionRuntime;
  const names =
    packageBase === '@anthropic-ai/claude-code'
      ? [`${packageBase}-linux-${arch}${glibc ? '' : '-musl'}`]
      : [`${packageBase}-${glibc ? 'linux' : 'linuxmusl'}-${arch}`];
  for (const name of names) {
    const candidate = path.join(MODULES, name, file);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

export const CLAUDE = process.env.QUARN_CLAUDE_BIN || nativeHost('@anthropic-ai/claude-code', 'claude');
export const COPILOT = process.env.QUARN_COPILOT_BIN || nativeHost('@github/copilot', 'copilot');

// Why the hosts cannot be run here, or null.
export function hostsProblem() {
  const engine = engineProblem();
  if (engine) return engine;
  if (!CLAUDE) return 'the Claude Code executable is missing from tests/clients/node_modules: run `npm ci` in tests/clients.';
  if (!COPILOT) return 'the Copilot CLI executable is missing from tests/clients/node_modules: run `npm ci` in tests/clients.';
  return null;
}

// Null when this process can reach no address but loopback (no interface other than lo has an
// address); else why not. The hosts run only where nothing else can be reached.
export function offlineProblem() {
  const others = Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal))
    .map(([name]) => name);
  if (others.length === 0) return null;
  return `this process can reach the network through ${others.join(', ')}; run the host tests inside a loopback-only network namespace: tests/clients/offline.sh node --test tests/clients/hosts.test.mjs`;
}

// ---------------------------------------------------------------------------------------------
// Running programs, always bounded

// Runs a program to its end or to the time limit (then SIGKILL, with its process group).
export function run(command, args, { cwd, env, timeoutMs = 60_000, input } = {}) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { cwd, env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
    const timer = setTimeout(() => {
      timedOut = true;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, timeoutMs);
    const finish = (code, signal) => {
      clearTimeout(timer);
      // A host may leave children (an MCP server, a hook) behind in its group: they go too.
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      resolve({ code, signal, stdout, stderr, timedOut, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    };
    child.on('error', (error) => {
      stderr += String(error);
      finish(-1, null);
    });
    child.on('close', finish);
  });
}

export function jsonLines(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try {
      out.push(JSON.parse(line));
    } catch {}
  }
  return out;
}

export const readJsonl = (file) => jsonLines(fs.readFileSync(file, 'utf8'));

// ---------------------------------------------------------------------------------------------
// A project wired the way a person wires it

// A temporary HOME with the engine installed under ~/.quarn by cmake/install.sh, a project folder
// (no git) at ~/code/<name>, and `quarn install --host H` run there for each host. `copilotCache`
// names a folder shared between tests for the Copilot CLI's unpacked package (XDG_CACHE_HOME).
export async function makeProject({ hosts = ['claude_code'], name = 'shop', copilotCache, rootPrefix = 'quarn-hosts-' } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), rootPrefix));
  const home = path.join(root, 'home');
  const project = path.join(home, 'code', name);
  fs.mkdirSync(project, { recursive: true });
  const prefix = path.join(home, '.quarn');
  const bin = path.join(prefix, 'bin');
  const base = {
    HOME: home,
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    LANG: 'C.UTF-8',
    TMPDIR: path.join(root, 'tmp'),
    ...(copilotCache ? { XDG_CACHE_HOME: copilotCache } : {}),
  };
  fs.mkdirSync(base.TMPDIR);
  const ctx = {
    root,
    home,
    project,
    store: path.join(project, '.quarn'),
    launcher: path.join(bin, 'quarn'),
    env: base,
    installs: {},
    cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
  };
  const laid = await run('/bin/sh', [path.join(REPO, 'cmake/install.sh'), process.env.QUARN_BIN, prefix], { env: base, timeoutMs: 60_000 });
  if (laid.code !== 0) throw new Error(`cmake/install.sh failed (${laid.code}): ${laid.stderr}${laid.stdout}`);
  for (const host of hosts) {
    const r = await run(ctx.launcher, ['install', '--host', host], { cwd: project, env: base, timeoutMs: 60_000 });
    if (r.code !== 0) throw new Error(`quarn install --host ${host} failed (${r.code}): ${r.stderr}${r.stdout}`);
    ctx.installs[host] = JSON.parse(r.stdout);
    ctx.installs[host].stderr = r.stderr;
  }
  // Claude Code's interactive start and `claude mcp` want the first-run screens behind them.
  fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({ hasCompletedOnboarding: true }));
  return ctx;
}

// The engine, run as a person runs it (the launcher on PATH).
export const quarn = (ctx, args, { cwd = ctx.project, env = {}, timeoutMs = 60_000 } = {}) =>
  run(ctx.launcher, args, { cwd, env: { ...ctx.env, ...env }, timeoutMs });

// ---------------------------------------------------------------------------------------------
// The hosts

export function claudeEnv(ctx, model, extra = {}) {
  return {
    ...ctx.env,
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: 'test',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    ...extra,
  };
}

// One `claude` run with stream-json output: the run, its events, and its final result event.
export async function runClaude(ctx, model, args, { cwd = ctx.project, env = {}, timeoutMs = 90_000 } = {}) {
  const r = await run(CLAUDE, [...args, '--output-format', 'stream-json', '--verbose'], {
    cwd,
    env: claudeEnv(ctx, model, env),
    timeoutMs,
  });
  r.events = jsonLines(r.stdout);
  r.result = r.events.findLast((e) => e.type === 'result');
  r.hookResponses = r.events.filter((e) => e.type === 'system' && e.subtype === 'hook_response');
  return r;
}

export function copilotEnv(ctx, model, extra = {}) {
  return {
    ...ctx.env,
    COPILOT_PROVIDER_TYPE: 'anthropic',
    COPILOT_PROVIDER_BASE_URL: model.url,
    COPILOT_PROVIDER_API_KEY: 'test',
    COPILOT_MODEL: 'claude-sonnet-4.5',
    COPILOT_OFFLINE: 'true',
    COPILOT_AUTO_UPDATE: 'false',
    COPILOT_ALLOW_ALL: 'true',
    ...extra,
  };
}

// One `copilot -p` run with JSON-lines output. The project's hooks and MCP servers load only in a
// trusted folder: COPILOT_ALLOW_ALL=true (exactly "true") trusts the working folder and approves
// every tool, as a person answering both prompts does; --trust-folder would do for one new session
// but the CLI refuses it together with --resume.
export async function runCopilot(ctx, model, args, { cwd = ctx.project, env = {}, timeoutMs = 90_000 } = {}) {
  const r = await run(
    COPILOT,
    [...args, '--disable-client-telemetry', '--no-auto-update', '--output-format', 'json'],
    { cwd, env: copilotEnv(ctx, model, env), timeoutMs },
  );
  r.events = jsonLines(r.stdout);
  return r;
}

// ---------------------------------------------------------------------------------------------
// What the hosts and the engine wrote

// The Claude Code transcript of a session, wherever the host filed it under ~/.claude/projects.
export function claudeTranscript(ctx, sessionId) {
  const projects = path.join(ctx.home, '.claude', 'projects');
  for (const dir of fs.existsSync(projects) ? fs.readdirSync(projects) : []) {
    const file = path.join(projects, dir, `${sessionId}.jsonl`);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

export function copilotEvents(ctx, sessionId) {
  const file = path.join(ctx.home, '.copilot', 'session-state', sessionId, 'events.jsonl');
  return fs.existsSync(file) ? file : null;
}

// The stored session document of a store (its plain JSON file), or null.
export function storedSession(store, sessionId) {
  const dir = path.join(store, 'sessions');
  if (!fs.existsSync(dir)) return null;
  const direct = path.join(dir, `${sessionId}.json`);
  if (fs.existsSync(direct)) return JSON.parse(fs.readFileSync(direct, 'utf8'));
  for (const f of fs.readdirSync(dir)) {
    if (!f.endsWith('.json')) continue;
    const doc = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
    if (doc.session_id === sessionId) return doc;
  }
  return null;
}

// Every .quarn folder under a folder (the project's own and any stray one).
export function storesUnder(folder) {
  const found = [];
  const walk = (dir, depth) => {
    if (depth > 6) return;
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      const p = path.join(dir, e.name);
      if (e.name === '.quarn') found.push(p);
      else if (e.name !== 'node_modules') walk(p, depth + 1);
    }
  };
  walk(folder, 0);
  return found.sort();
}

export const hooksLog = (store) => {
  const f = path.join(store, 'hooks.log');
  return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
};

export const newSessionId = () => crypto.randomUUID();
