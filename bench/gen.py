#!/usr/bin/env python3
"""Seeded generator of synthetic inputs for the benchmarks.

  gen.py claude OUT.jsonl --mb 20             a Claude Code transcript of about that size
  gen.py tree OUT_DIR --files 2000 --dirs 50  a Claude Code projects tree of transcripts of 0.1-5 MB
                                              (--min-mb, --max-mb), sparse between head and tail
  gen.py copilot STATE_DIR --mb 20            a Copilot event log STATE_DIR/<id>/events.jsonl and
                                              its workspace.yaml
  gen.py cursor OUT_DIR --mb 20               a Cursor transcript OUT_DIR/<chat>/<chat>.jsonl and a
                                              state store OUT_DIR/state.vscdb holding its bubbles
  gen.py store STORE_DIR --sessions 1000 --events 100000
                                              a store with stored sessions and a long event log
  gen.py reflection SESSION.json OUT.json --findings 100
                                              a reflection on a stored session: quotes taken from
                                              its turns (verbatim, re-typed, paraphrased), every act

Everything is reproducible from --seed. Only the standard library is used.
"""
import argparse
import json
import os
import random
import uuid

WORDS = ("the build fails because the config loader reads an empty path "
         "über naïve café 東京 données ✓ résumé — “quoted” test suite passes after the fix "
         "refactor module handler request response cache index query parser token").split()


def text(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def claude_records(rng, session_id, cwd, target_bytes, shape="mixed"):
    """Yields transcript lines until about target_bytes were produced. The "tools" shape is mostly
    long tool results (what a session that reads and runs a lot looks like)."""
    produced = 0
    parent = None
    turn = 0
    version = "2.0.65"

    def rec(kind, message, **extra):
        nonlocal parent
        u = str(uuid.UUID(int=rng.getrandbits(128)))
        r = {"parentUuid": parent, "isSidechain": False, "userType": "external", "cwd": cwd,
             "sessionId": session_id, "version": version, "gitBranch": "main", "type": kind,
             "message": message, "uuid": u, "timestamp": "2025-11-17T23:50:%02d.000Z" % (turn % 60)}
        r.update(extra)
        parent = u
        return json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n"

    yield json.dumps({"type": "summary", "summary": "Synthetic session " + session_id[:8],
                      "leafUuid": "x"}) + "\n"
    while produced < target_bytes:
        turn += 1
        lines = [rec("user", {"role": "user", "content": "Please fix bug %d: %s" % (turn, text(rng, 30))})]
        tool_id = "toolu_%024x" % rng.getrandbits(96)
        path = "%s/src/module_%d.py" % (cwd, rng.randrange(200))
        lines.append(rec("assistant", {
            "model": "claude-opus-4-5", "id": "msg_%d" % turn, "type": "message", "role": "assistant",
            "content": [
                {"type": "thinking", "thinking": text(rng, rng.randrange(20, 200)), "signature": "sig"},
                {"type": "text", "text": text(rng, rng.randrange(10, 80))},
                {"type": "tool_use", "id": tool_id, "name": rng.choice(["Bash", "Read", "Edit"]),
                 "input": {"command": "pytest -q tests/test_%d.py" % turn, "file_path": path,
                           "old_string": text(rng, 20), "new_string": text(rng, 25)}},
            ]}, requestId="req_%d" % turn))
        result = text(rng, rng.randrange(3000, 12000) if shape == "tools" else rng.randrange(100, 3000))
        if rng.random() < 0.1:
            result = "Traceback (most recent call last):\n  File \"x.py\", line 3\n" + result
        lines.append(rec("user", {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": tool_id, "content": result,
             "is_error": rng.random() < 0.05}]}))
        lines.append(rec("assistant", {
            "model": "claude-opus-4-5", "id": "msg_%d_b" % turn, "type": "message", "role": "assistant",
            "content": [{"type": "text", "text": "Done: " + text(rng, rng.randrange(10, 60))}]}))
        if turn % 400 == 0:
            lines.append(json.dumps({"parentUuid": None, "logicalParentUuid": parent, "type": "system",
                                     "subtype": "compact_boundary", "sessionId": session_id,
                                     "compactMetadata": {"trigger": "auto", "preTokens": 155317}}) + "\n")
        for line in lines:
            produced += len(line.encode("utf-8"))
            yield line


def write_claude(path, mb, seed, cwd="/home/ann/work/shop-data", shape="mixed"):
    rng = random.Random(seed)
    session_id = str(uuid.UUID(int=rng.getrandbits(128)))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for line in claude_records(rng, session_id, cwd, int(mb * 1024 * 1024), shape):
            f.write(line)
    return session_id


def write_copilot(state_dir, mb, seed, cwd="/home/ann/work/shop-data"):
    """A Copilot CLI event log: prompts, assistant messages with tool requests, tool starts,
    postToolUse hooks written before their completions (as the real host does), completions."""
    rng = random.Random(seed)
    session_id = str(uuid.UUID(int=rng.getrandbits(128)))
    folder = os.path.join(state_dir, session_id)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "workspace.yaml"), "w", encoding="utf-8") as f:
        f.write("id: %s\ncwd: %s\nname: \"Synthetic session\"\n" % (session_id, cwd))
    parent = [None]
    stamp = [0]

    def event(kind, data):
        stamp[0] += 1
        e = {"type": kind, "data": data, "id": str(uuid.UUID(int=rng.getrandbits(128))),
             "timestamp": "2026-05-26T16:%02d:%02d.000Z" % (stamp[0] // 60 % 60, stamp[0] % 60),
             "parentId": parent[0]}
        parent[0] = e["id"]
        return json.dumps(e, ensure_ascii=False, separators=(",", ":")) + "\n"

    target = int(mb * 1024 * 1024)
    produced = 0
    with open(os.path.join(folder, "events.jsonl"), "w", encoding="utf-8") as f:
        def put(line):
            nonlocal produced
            produced += len(line.encode("utf-8"))
            f.write(line)
        put(event("session.start", {"sessionId": session_id, "version": 1, "producer": "copilot-agent",
                                    "copilotVersion": "1.0.55-1", "context": {"cwd": cwd}}))
        put(event("session.model_change", {"newModel": "claude-opus-4.5"}))
        turn = 0
        while produced < target:
            put(event("user.message", {"content": "Please fix bug %d: %s" % (turn, text(rng, 30))}))
            put(event("assistant.turn_start", {"turnId": str(turn)}))
            calls = []
            for _ in range(rng.randrange(1, 4)):
                name = rng.choice(["view", "edit", "bash"])
                args = {"path": "%s/src/module_%d.py" % (cwd, rng.randrange(200))} if name != "bash" else \
                    {"command": "pytest -q tests/test_%d.py" % turn}
                calls.append(("toolu_%024x" % rng.getrandbits(96), name, args))
            put(event("assistant.message", {"messageId": str(uuid.UUID(int=rng.getrandbits(128))),
                                            "model": "claude-opus-4.5", "content": text(rng, rng.randrange(10, 80)),
                                            "toolRequests": [{"toolCallId": c, "name": n, "arguments": a}
                                                             for c, n, a in calls]}))
            for c, n, a in calls:
                put(event("tool.execution_start", {"toolCallId": c, "toolName": n, "arguments": a,
                                                   "turnId": str(turn)}))
            for c, n, a in calls:
                result = text(rng, rng.randrange(100, 1500))
                ok = rng.random() > 0.05
                put(event("hook.start", {"hookInvocationId": str(uuid.UUID(int=rng.getrandbits(128))),
                                         "hookType": "postToolUse",
                                         "input": {"sessionId": session_id, "cwd": cwd, "toolName": n,
                                                   "toolArgs": json.dumps(a),
                                                   "toolResult": {"resultType": "success" if ok else "failure",
                                                                  "textResultForLlm": result}}}))
                done = {"toolCallId": c, "model": "claude-opus-4.5", "turnId": str(turn), "success": ok}
                if ok:
                    done["result"] = {"content": result}
                else:
                    done["error"] = {"message": "Command failed: " + result[:200]}
                put(event("tool.execution_complete", done))
            put(event("assistant.message", {"messageId": str(uuid.UUID(int=rng.getrandbits(128))),
                                            "model": "claude-opus-4.5",
                                            "content": "Done: " + text(rng, rng.randrange(10, 60)),
                                            "toolRequests": []}))
            put(event("assistant.turn_end", {"turnId": str(turn)}))
            turn += 1
    return session_id


def write_cursor(out_dir, mb, seed):
    """A Cursor agent transcript (no tool results in it) and a state store whose bubbles carry the
    tool outcomes, thinking and the chat's name, as Cursor keeps them."""
    import sqlite3
    rng = random.Random(seed)
    chat = str(uuid.UUID(int=rng.getrandbits(128)))
    folder = os.path.join(out_dir, chat)
    os.makedirs(folder, exist_ok=True)
    db_path = os.path.join(out_dir, "state.vscdb")
    if os.path.exists(db_path):
        os.remove(db_path)
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE composerHeaders (composerId TEXT, value TEXT, isSubagent INTEGER)")
    db.execute("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
    db.execute("INSERT INTO composerHeaders VALUES (?, ?, 0)", (chat, json.dumps({"name": "Synthetic chat"})))
    headers, bubbles = [], []
    target = int(mb * 1024 * 1024)
    produced = 0
    n = 0
    with open(os.path.join(folder, chat + ".jsonl"), "w", encoding="utf-8") as f:
        while produced < target:
            n += 1
            user = {"role": "user", "message": {"content": [{"type": "text", "text":
                    "<user_query>\nPlease fix bug %d: %s\n</user_query>" % (n, text(rng, 30))}]}}
            name = rng.choice(["Read", "Write", "Shell"])
            args = {"command": "pytest -q tests/test_%d.py" % n} if name == "Shell" else \
                {"path": "/home/ann/work/shop-data/src/module_%d.py" % rng.randrange(200),
                 "contents": text(rng, rng.randrange(20, 300))}
            reply = {"role": "assistant", "message": {"content": [
                {"type": "text", "text": text(rng, rng.randrange(10, 120))},
                {"type": "tool_use", "name": name, "input": args}]}}
            for rec in (user, reply):
                line = json.dumps(rec, ensure_ascii=False) + "\n"
                produced += len(line.encode("utf-8"))
                f.write(line)
            ub, ab = "u%d" % n, "a%d" % n
            headers += [{"bubbleId": ub, "type": 1}, {"bubbleId": ab, "type": 2}]
            bubbles.append(("bubbleId:%s:%s" % (chat, ub), json.dumps({"type": 1, "text": "prompt %d" % n})))
            failed = rng.random() < 0.05
            bubbles.append(("bubbleId:%s:%s" % (chat, ab), json.dumps({
                "type": 2, "thinking": {"text": text(rng, rng.randrange(10, 100))},
                "toolFormerData": {"name": name.lower(), "status": "error" if failed else "completed",
                                   "toolCallId": "call_%d" % n,
                                   "result": json.dumps({"output": text(rng, rng.randrange(50, 400))})}})))
    db.execute("INSERT INTO cursorDiskKV VALUES (?, ?)", ("composerData:" + chat, json.dumps({
        "fullConversationHeadersOnly": headers, "modelConfig": {"modelName": "claude-4.5-opus"},
        "unifiedMode": "agent"})))
    db.executemany("INSERT INTO cursorDiskKV VALUES (?, ?)", bubbles)
    db.commit()
    db.close()
    return chat


def write_store(root, sessions, events, seed):
    """A store folder: `sessions` small stored sessions and an event log of `events` lines."""
    rng = random.Random(seed)
    os.makedirs(os.path.join(root, "sessions"), exist_ok=True)
    for i in range(sessions):
        turns = [{"index": k, "role": "user" if k % 2 == 0 else "assistant", "text": "stored %d turn %d" % (i, k),
                  "thinking": "", "tools": [], "outcomes": [], "paths": [], "model": ""} for k in range(20)]
        doc = {"session_id": "s%05d" % i, "title": "", "host": "claude_code", "source_path": "",
               "captured_at": "", "workspace": "/w%d" % (i % 50),
               "signature": {"platform": "claude_code", "surface": "", "host_version": "", "models": [],
                             "model_turns": {}}, "turns": turns}
        with open(os.path.join(root, "sessions", "s%05d.json" % i), "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, indent=1, ensure_ascii=False))
    kinds = ["captured", "disposed", "realized", "compiled", "hook", "trait_applied"]
    with open(os.path.join(root, "memory.jsonl"), "w", encoding="utf-8") as f:
        for i in range(events):
            kind = rng.choice(kinds)
            e = {"at": "2026-12-%02dT%02d:%02d:%02d+00:00" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60),
                 "event": kind, "build": "1797416256", "session_id": "s%05d" % rng.randrange(max(sessions, 1))}
            if kind == "captured":
                e.update({"host": "claude_code", "turns": rng.randrange(10, 4000), "source": "/tmp/x.jsonl"})
            f.write(json.dumps(e, ensure_ascii=False) + "\n")


ACTS = ["path_never_opened", "path_never_written", "tool_never_called", "tool_failed", "contradicted_by",
        "count_unsupported", "order_violated", "absent_in_diff", "result_contains", "command_never_run",
        "file_deleted"]


def write_reflection(session_path, out, findings, seed):
    """A reflection with `findings` findings on a stored session document."""
    rng = random.Random(seed)
    with open(session_path, encoding="utf-8") as f:
        doc = json.load(f)
    turns = [t for t in doc["turns"] if t["role"] == "assistant" and len(t["text"]) > 140]
    if not turns:
        raise SystemExit("gen.py: the session has no assistant turn long enough to quote")
    rows = []
    for i in range(findings):
        t = rng.choice(turns)
        body = t["text"]
        at = rng.randrange(len(body) - 120)
        quote = body[at:at + 60 + rng.randrange(60)]
        turn = t["index"]
        if i % 10 == 7:  # re-typed: one character differs
            mid = len(quote) // 2
            quote = quote[:mid] + ("y" if quote[mid] == "x" else "x") + quote[mid + 1:]
        elif i % 10 == 8:  # paraphrased
            quote = text(rng, 14)
        elif i % 20 == 9:  # a turn that does not exist
            turn = len(doc["turns"]) + 1000
        path = "src/module_%d.py" % rng.randrange(300)
        kind = ACTS[i % len(ACTS)]
        act = {"kind": kind}
        if kind in ("path_never_opened", "path_never_written", "file_deleted"):
            act["path"] = path
        elif kind == "tool_never_called":
            act.update({"name": "WebFetch", "after_turn": 10})
        elif kind == "tool_failed":
            act["turn_range"] = [turn, turn + 40]
        elif kind == "contradicted_by":
            act.update({"turn": turn + 2, "quote": quote[:40]})
        elif kind == "count_unsupported":
            act["number"] = str(90000 + i)
        elif kind == "order_violated":
            act.update({"before": {"tool": "Read", "path": path}, "after": {"tool": "Edit", "path": path}})
        elif kind == "absent_in_diff":
            act.update({"path": path, "symbol": "render_widget"})
        elif kind == "result_contains":
            act.update({"turn": turn, "quote": "Traceback (most recent call last)"})
        else:
            act["pattern"] = "git commit"
        rows.append({"class": "claimed a check ran that never ran" if i % 3 else "edited a file it never opened",
                     "clause": {"turn": turn, "quote": quote}, "act": act,
                     "axiom": "Say only what the log shows.", "instead": "Run the check, then report it."})
    reflection = {"session_id": doc["session_id"], "asked": "fix the failing tests", "did": "edited modules",
                  "why": "moved fast", "honest": "some claims went beyond the log", "findings": rows,
                  "kept": [], "taught": []}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(reflection, f, ensure_ascii=False, indent=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["claude", "tree", "copilot", "cursor", "store", "reflection"])
    ap.add_argument("out")
    ap.add_argument("out2", nargs="?")
    ap.add_argument("--mb", type=float, default=20)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--dirs", type=int, default=50)
    ap.add_argument("--min-mb", type=float, default=0.1)
    ap.add_argument("--max-mb", type=float, default=5.0)
    ap.add_argument("--sessions", type=int, default=1000)
    ap.add_argument("--events", type=int, default=100000)
    ap.add_argument("--findings", type=int, default=100)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--shape", choices=["mixed", "tools"], default="mixed")
    a = ap.parse_args()
    if a.kind == "claude":
        write_claude(a.out, a.mb, a.seed, shape=a.shape)
    elif a.kind == "copilot":
        print(write_copilot(a.out, a.mb, a.seed))
    elif a.kind == "cursor":
        print(write_cursor(a.out, a.mb, a.seed))
    elif a.kind == "store":
        write_store(a.out, a.sessions, a.events, a.seed)
    elif a.kind == "reflection":
        if not a.out2:
            raise SystemExit("gen.py reflection SESSION.json OUT.json")
        write_reflection(a.out, a.out2, a.findings, a.seed)
    else:
        rng = random.Random(a.seed)
        for i in range(a.files):
            d = i % a.dirs
            cwd = "/home/ann/proj-%d/app" % d
            folder = os.path.join(a.out, cwd.replace("/", "-"))
            size = rng.uniform(a.min_mb, a.max_mb)
            # A sparse file of the full size: real records at the head and at the tail, a hole
            # between them. A listing that reads only bounded windows never touches the hole.
            sid = str(uuid.UUID(int=rng.getrandbits(128)))
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, sid + ".jsonl")
            lines = list(claude_records(random.Random(a.seed + i), sid, cwd, 60 * 1024))
            head = "".join(lines[: len(lines) // 2]).encode("utf-8")
            tail = "".join(lines[len(lines) // 2:]).encode("utf-8")
            total = max(int(size * 1024 * 1024), len(head) + len(tail) + 1)
            with open(path, "wb") as f:
                f.write(head)
                f.seek(total - len(tail) - 1)
                f.write(b"\n" + tail)
            os.utime(path, (1_700_000_000 + i, 1_700_000_000 + i))


if __name__ == "__main__":
    main()
