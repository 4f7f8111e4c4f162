#!/usr/bin/env python3
"""Seeded generator of synthetic inputs for the benchmarks.

  gen.py claude OUT.jsonl --mb 20            a Claude Code transcript of about that size
  gen.py tree OUT_DIR --files 2000 --dirs 50 a Claude Code projects tree of transcripts of 0.1-5 MB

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


def claude_records(rng, session_id, cwd, target_bytes):
    """Yields transcript lines until about target_bytes were produced."""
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
        result = text(rng, rng.randrange(100, 3000))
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


def write_claude(path, mb, seed, cwd="/home/ann/work/shop-data"):
    rng = random.Random(seed)
    session_id = str(uuid.UUID(int=rng.getrandbits(128)))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for line in claude_records(rng, session_id, cwd, int(mb * 1024 * 1024)):
            f.write(line)
    return session_id


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["claude", "tree"])
    ap.add_argument("out")
    ap.add_argument("--mb", type=float, default=20)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--dirs", type=int, default=50)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    if a.kind == "claude":
        write_claude(a.out, a.mb, a.seed)
    else:
        rng = random.Random(a.seed)
        for i in range(a.files):
            d = i % a.dirs
            cwd = "/home/ann/proj-%d/app" % d
            folder = os.path.join(a.out, cwd.replace("/", "-"))
            size = rng.uniform(0.1, 5.0)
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
