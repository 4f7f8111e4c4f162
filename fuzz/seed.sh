#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets: fuzz/seed.sh OUT writes OUT/<target>/ for every
# target (OUT/fuzz_read_claude_code/, ...). Seeds come from the real transcripts and the test
# fixtures (big transcripts cut into pieces of a few lines, so that the fuzzer starts from small
# inputs of every record shape), the examples, the seed catalogue, and small hand-written hook
# payloads, JSON-RPC lines and settings files. Existing files in OUT are kept (a corpus grows over
# runs); seeds of the same name are written again.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: fuzz/seed.sh OUT (the folder that receives one corpus folder per target)" >&2
  exit 2
fi
OUT=$1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
REAL=$ROOT/tests/fixtures/real
FIX=$ROOT/tests/fixtures
MAX_BYTES=1048576   # the runs' -max_len: a longer seed would only be cut

mkdir -p "$OUT"

# dir TARGET: the corpus folder of a target, made when missing.
dir() {
  mkdir -p "$OUT/fuzz_$1"
  printf '%s' "$OUT/fuzz_$1"
}

# tag FILE: a short file-name-safe name for a source file.
tag() {
  local rel=${1#"$ROOT"/}
  rel=${rel//\//_}
  printf '%s' "${rel:0:80}"
}

# whole TARGET FILE: the file as one seed when it is not too long.
whole() {
  local size
  size=$(wc -c <"$2")
  if [ "$size" -le "$MAX_BYTES" ]; then cp "$2" "$(dir "$1")/whole-$(tag "$2")"; fi
}

# pieces TARGET FILE LINES MAX: the file cut into pieces of LINES lines, at most MAX pieces, from
# the start; pieces longer than the runs take are dropped.
pieces() {
  local target=$1 file=$2 lines=$3 max=$4 out
  out="$(dir "$target")/piece-$(tag "$file")"
  awk -v n="$lines" -v max="$max" -v out="$out" '
    (NR - 1) % n == 0 { if (k) close(out "-" k); k++ }
    k <= max { print > (out "-" k) }
  ' "$file"
  find "$(dir "$target")" -name "piece-$(tag "$file")-*" -size +"$MAX_BYTES"c -delete
}

# lines TARGET FILE MAX: the first MAX non-empty lines of a file, one seed each.
lines() {
  local target=$1 file=$2 max=$3 out
  out="$(dir "$target")/line-$(tag "$file")"
  awk -v max="$max" -v out="$out" 'NF && k < max { k++; print > (out "-" k); close(out "-" k) }' "$file"
  find "$(dir "$target")" -name "line-$(tag "$file")-*" -size +"$MAX_BYTES"c -delete
}

# put TARGET NAME: a seed from standard input.
put() {
  cat >"$(dir "$1")/$2"
}

# ---------------------------------------------------------------------------------------------
# Transcript readers

while IFS= read -r f; do
  whole read_claude_code "$f"
  pieces read_claude_code "$f" 4 12
  pieces read_auto "$f" 6 2
done < <(find "$REAL/claude_code" "$FIX/capture" "$ROOT/examples" -name '*.jsonl' -type f \
           ! -path '*/cursor/*' | sort)

while IFS= read -r f; do
  whole read_cursor "$f"
  pieces read_cursor "$f" 3 12
  pieces read_auto "$f" 3 2
done < <(find "$REAL/cursor" "$FIX/capture/cursor" -name '*.jsonl' -type f | sort)

while IFS= read -r f; do
  whole read_copilot "$f"
  pieces read_copilot "$f" 4 12
  pieces read_auto "$f" 6 2
done < <(find "$REAL/copilot" -name '*.jsonl' -type f | sort)

# The same records under other hosts' readers: a file of one host read as another must be refused
# or read, never crash.
for f in "$FIX/capture/claude_grouping.jsonl" "$ROOT/examples/tally-session.jsonl"; do
  [ -f "$f" ] && pieces read_cursor "$f" 4 2 && pieces read_copilot "$f" 4 2
done
for f in "$FIX/capture/cursor/grouping.jsonl"; do
  [ -f "$f" ] && pieces read_claude_code "$f" 4 2 && pieces read_copilot "$f" 4 2
done

printf '' | put read_auto empty
printf '\n\n\r\n' | put read_auto blank-lines
printf '{"type":"user","message":{"role":"user","content":"hi"},"isSidechain":true,"sessionId":"s"}\n' |
  put read_auto sidechain-only

# ---------------------------------------------------------------------------------------------
# JSON reader

while IFS= read -r f; do
  whole json "$f"
done < <(find "$REAL" "$FIX" "$ROOT/examples" "$ROOT/data" -maxdepth 4 -name '*.json' -type f | sort)
for f in "$ROOT/examples/tally-session.jsonl" "$FIX/capture/claude_grouping.jsonl" \
         "$REAL/copilot/entireio-cli/usage_record_session.jsonl" "$REAL/cursor/entireio-cli/real_session_tool_use.jsonl"; do
  [ -f "$f" ] && lines json "$f" 6
done
printf '0' | put json zero
printf '%s' '-0.0' | put json minus-zero
printf '1e308' | put json big-double
printf '18446744073709551615' | put json uint64-max
printf '"\\u00e9\\ud83d\\ude00\\u2028\\u0000"' | put json escapes
printf '"caf\xc3\xa9 \xf0\x9f\x98\x80"' | put json utf8
printf '{"a":1,"a":2,"b":[true,false,null],"":{}}' | put json repeated-key
printf '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' | put json nested
printf ' \t\r\n{"k": [1, 2.5, -3e-7, "x"]}\n ' | put json spaces

# ---------------------------------------------------------------------------------------------
# Reflection parser

REFL=$ROOT/examples/tally-reflection.json
if [ -f "$REFL" ]; then
  cp "$REFL" "$(dir reflection)/tally"
  { printf 'Here is my reflection.\n\n```json\n'; cat "$REFL"; printf '\n```\n\nThat is all.\n'; } | put reflection fenced
  { printf 'Sure! '; tr -d '\n' <"$REFL"; printf ' Hope this helps.'; } | put reflection prose
  head -c 700 "$REFL" | put reflection cut
fi
printf '{"asked":"a","did":"d","why":"w","honest":"h","findings":[],"kept":[]}' | put reflection minimal
printf '{"asked":"a","did":"d","why":"w","honest":"h","findings":[{"class":"c","clause":{"turn":1,"quote":"q"},"act":{"kind":"tool_failed","turn":1}}],"kept":[{"class":"k","evidence":{"turn":0,"quote":"e"}}],"taught":[{"lesson":"l","source":{"turn":0,"quote":"s"},"applied":null}],"claims":[{"turn":1,"quote":"q","about":"x"}]}' |
  put reflection every-part
printf '```\n{"findings": "none"}\n```' | put reflection wrong-types
printf 'no JSON here at all' | put reflection prose-only
printf '' | put reflection empty

# ---------------------------------------------------------------------------------------------
# Marker parser

M='Thinking with QUARN Optimized Behavioral Traits'
printf '\xf0\x9f\x9f\xa1 `%s` \xc2\xb7 R-OPEN \xe2\x86\x92 opened the file before citing it \xc2\xb7 S-01 \xe2\x86\x92 ran the tests\n\nThe answer.\n' "$M" |
  put markers plain
printf '<details><summary>\xf0\x9f\x9f\xa1 %s</summary>\n\n- R-OPEN \xe2\x86\x92 read the file first\n- **S-01** \xe2\x86\x92 ran make test\n\n</details>\n\nThe answer \xe2\x86\x92 here.\n' "$M" |
  put markers collapsed
printf '%s\n\n* r-open \xe2\x86\x92 one\n* R-OPEN  \xe2\x86\x92 two\n\xe2\x80\xa2 `L-1` \xe2\x86\x92 three\n' "$(printf '%s' "$M" | tr 'a-z' 'A-Z')" |
  put markers alone-on-its-line
printf 'No marker in this reply \xe2\x86\x92 none.\n' | put markers none

# ---------------------------------------------------------------------------------------------
# Catalogue and filing

[ -f "$ROOT/data/catalog_seed.json" ] && cp "$ROOT/data/catalog_seed.json" "$(dir catalog)/seed"
cat <<'EOF' | put catalog small
{"schema_version": "3", "catalog_version": "quarn-seed-1", "revision": 4,
 "categories": [{"id": "C-GROUND", "name": "Grounded"}],
 "patterns": [{"id": "U-1", "name": "cited a file unread", "axiom": "Open it first.", "category": "C-GROUND",
               "n_sessions": 2, "seen_in": ["s1", "s2"], "classes": ["cited unread"], "sites": ["s1#3", "s2#5"]}],
 "preserve": [{"id": "W-1", "text": "read before editing", "n_sessions": 3, "seen_in": ["s1", "s2", "s3"]}],
 "candidates": [{"key": "claimed tests pass", "sign": "negative", "classes": ["claimed tests pass"],
                 "seen_in": ["s1", "s2"], "axioms": ["Report the run as printed."],
                 "quotes": [{"session_id": "s1", "turn": 1, "quote": "All tests pass."}], "sites": ["s1#1", "s2#4"]}],
 "lessons": [{"id": "L-1", "text": "run before reporting", "said": "Don't tell me tests pass unless you ran them.",
              "seen_in": ["s1"], "honoured": ["s2#2"], "broken": [], "occasioned": []}]}
EOF
printf '{"patterns": [{"id": "U-1"}]}' | put catalog missing-name
printf '[]' | put catalog not-an-object

printf '{"rules": {"claimed tests pass": "R-FAILURE", "cited unread": "R-OPEN"}, "schema": 1}\n' | put filing two
printf '{"rules": {"a": "R-NOPE", "b": 3, "c": null, "\\u00e9t\\u00e9": "R-SCOPE"}, "schema": 1}' | put filing mixed
printf '{"rules": []}' | put filing list
printf 'not json' | put filing prose

# ---------------------------------------------------------------------------------------------
# Hook standard input: the first byte chooses the event hint (byte % 5), the delivery mode
# (byte / 5 % 4) and the window (byte / 20 % 2), see fuzz/hook.cpp.

hook() {  # hook NAME BYTE JSON
  { printf "\\$(printf '%03o' "$2")"; printf '%s' "$3"; } | put hook "$1"
}
S=6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84
hook cc-start 0 '{"hook_event_name":"SessionStart","session_id":"'$S'","source":"startup","cwd":"@project@"}'
hook cc-prompt 0 '{"hook_event_name":"UserPromptSubmit","session_id":"'$S'","transcript_path":"@claude_transcript@","cwd":"@project@","prompt":"go on"}'
hook cc-prompt-due 20 '{"hook_event_name":"UserPromptSubmit","session_id":"'$S'","transcript_path":"@claude_transcript@","cwd":"@project@","prompt":"go on"}'
hook cc-stop 0 '{"hook_event_name":"Stop","session_id":"'$S'","transcript_path":"@claude_transcript@","cwd":"@project@","stop_hook_active":false}'
hook cc-stop-due-full 30 '{"hook_event_name":"Stop","session_id":"'$S'","transcript_path":"@claude_transcript@","cwd":"@project@","last_assistant_message":"Done."}'
hook cc-compact 5 '{"hook_event_name":"SessionStart","session_id":"'$S'","source":"compact"}'
hook cursor-prompt 10 '{"hook_event_name":"beforeSubmitPrompt","conversation_id":"0d9e6a57-1c2b-4f5e-8a9d-3b7c6e5f4a21","transcript_path":"@cursor_transcript@","prompt":"fix it","workspace_roots":["@project@"]}'
hook cursor-stop-full 30 '{"hook_event_name":"stop","conversation_id":"0d9e6a57-1c2b-4f5e-8a9d-3b7c6e5f4a21","transcript_path":"@cursor_transcript@","status":"completed","loop_count":0}'
hook copilot-start 1 '{"sessionId":"00000000-0000-4000-8000-000000000001","cwd":"@project@","timestamp":1760385783765}'
hook copilot-prompt 2 '{"sessionId":"00000000-0000-4000-8000-000000000001","cwd":"@project@","prompt":"go"}'
hook copilot-stop 23 '{"sessionId":"00000000-0000-4000-8000-000000000001","transcriptPath":"@copilot_transcript@","cwd":"@project@"}'
hook copilot-end 4 '{"sessionId":"00000000-0000-4000-8000-000000000001"}'
hook copilot-bad-id 3 '{"sessionId":"../../x","transcriptPath":"/nowhere.jsonl"}'
hook wrong-types 0 '{"hook_event_name":5,"session_id":[1],"transcript_path":{"a":1},"cwd":false}'
hook not-json 0 'this is not JSON'
hook empty 0 ''
hook array 0 '[1,2,3]'

# ---------------------------------------------------------------------------------------------
# MCP server: one input is the lines a host writes, placeholders as for the hook.

INIT='{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}}'
NOTE='{"jsonrpc":"2.0","method":"notifications/initialized"}'
printf '%s\n%s\n{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' "$INIT" "$NOTE" | put mcp handshake
printf '{"jsonrpc":"2.0","id":"p","method":"ping"}\n' | put mcp ping
printf '%s\n{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quarn_capture","arguments":{"path":"@claude_transcript@"}}}\n{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quarn_reflection_prompt","arguments":{"session_id":"%s","flush":true}}}\n' \
  "$INIT" "$S" | put mcp capture-and-prompt
if [ -f "$REFL" ]; then
  R=$(tr -d '\n' <"$REFL")
  printf '%s\n{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quarn_capture","arguments":{"path":"@claude_transcript@"}}}\n{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quarn_submit_reflection","arguments":{"session_id":"%s","authored_by":"fuzz","reflection":%s}}}\n{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"quarn_show","arguments":{"session_id":"%s"}}}\n{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"quarn_realization","arguments":{}}}\n' \
    "$INIT" "$S" "$R" "$S" | put mcp submit
fi
printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_capture","arguments":{"path":"@cursor_transcript@"}}}\n{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quarn_capture","arguments":{"path":"@copilot_transcript@"}}}\n{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quarn_list_sessions","arguments":{"limit":5,"host":"all","search":""}}}\n' |
  put mcp capture-others
printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_show","arguments":{"session_id":"nope"}}}\n{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no_such_tool"}}\n{"jsonrpc":"2.0","id":3,"method":"no/such"}\n{"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]}\n' |
  put mcp failures
printf 'not json\n{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}\n[]\n\n   \r\n' | put mcp odd-lines

# ---------------------------------------------------------------------------------------------
# The web server: one request as text (request line, headers, a blank line, the body), see
# fuzz/web_request.cpp; the server listens on 127.0.0.1:7373.

web() {  # web NAME REQUEST
  printf '%b' "$2" | put web_request "$1"
}
H='Host: 127.0.0.1:7373'
O='Origin: http://127.0.0.1:7373'
web health "GET /api/health\n$H\n\n"
web sessions "GET /api/sessions?host=all&limit=5\n$H\nSec-Fetch-Site: same-origin\n\n"
web catalog "GET /api/catalog\n$H\n\n"
web realization "GET /api/realization\n$H\n\n"
web state "GET /api/state?session=$S\n$H\n\n"
web session "GET /api/session/$S\n$H\n\n"
web reflections "GET /api/reflections/$S\n$H\n\n"
web within "GET /api/within/$S\n$H\n\n"
web constraint "GET /api/constraint?session=$S\n$H\n\n"
web page "GET /\n$H\n\n"
web page-traversal "GET /../../etc/passwd\n$H\n\n"
web capture-path "POST /api/capture\n$H\n$O\nContent-Type: application/json\nContent-Length: 40\n\n{\"path\": \"@claude_transcript@\"}"
web capture-upload "POST /api/capture\n$H\n$O\nX-Quarn-Filename: t.jsonl\nContent-Length: 120\n\n{\"type\":\"user\",\"sessionId\":\"$S\",\"uuid\":\"u1\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n"
web compile "POST /api/compile\n$H\n$O\nContent-Length: 60\n\n{\"workspace\": \"@project@\", \"host\": \"claude_code\"}"
web quit "POST /api/quit\n$H\n$O\n\n"
web foreign-host "GET /api/health\nHost: evil.example:7373\n\n"
web two-hosts "GET /api/health\n$H\n$H\n\n"
web foreign-origin "POST /api/capture\n$H\nOrigin: http://evil.example\nContent-Length: 2\n\n{}"
web cross-site "GET /api/catalog\n$H\nSec-Fetch-Site: cross-site\n\n"
web chunked "POST /api/capture\n$H\nTransfer-Encoding: chunked\n\n2\r\n{}\r\n0\r\n\r\n"
web too-long "POST /api/capture\n$H\nContent-Length: 99999999999\n\n"
web put "PUT /api/capture\n$H\n\n"
web no-route "GET /api/nothing\n$H\n\n"

# ---------------------------------------------------------------------------------------------
# Settings files install reads and edits

cat <<'EOF' | put settings_file claude-settings
{
  "permissions": {
    "allow": ["Bash(make test)"]
  },
  "hooks": {
    "UserPromptSubmit": [
      {
        "matcher": "",
        "hooks": [{"type": "command", "command": "quarn hook", "timeout": 20}]
      }
    ]
  }
}
EOF
cat <<'EOF' | put settings_file mcp
{"mcpServers": {"other": {"command": "node", "args": ["server.js"], "env": {"TOKEN": "x"}}}}
EOF
cat <<'EOF' | put settings_file jsonc
// Cursor's hooks, with comments
{
  "version": 1, /* the format */
  "hooks": {
    "stop": [
      {"command": "./.cursor/quarn-hook.sh"}, // ours
    ],
  },
}
EOF
cat <<'EOF' | put settings_file vscode
{
	"servers": {
		"caf\u00e9": {"type": "stdio", "command": "x", "args": []}
	},
	"inputs": [],
	"n": 1.50e0
}
EOF
# Messages of Cursor's state store: the person's, a reply with thinking, a tool call's outcome.
printf '{"type":1,"text":"please fix the parser","bubbleId":"b1"}' | put read_cursor_bubble person
printf '{"type":2,"text":"Done.","thinking":{"text":"look at the parser first"}}' | put read_cursor_bubble thinking
printf '{"type":2,"thinking":"plain thinking","toolFormerData":{"name":"run_terminal_cmd","status":"error","result":"{\\"output\\":\\"Segmentation fault\\"}"}}' | put read_cursor_bubble outcome
printf '{"type":1.0,"text":"caf\xc3\xa9 \xff"}' | put read_cursor_bubble bad-utf8
printf '[1,2]' | put read_cursor_bubble not-an-object

printf '{}' | put settings_file empty-object
printf '{ }' | put settings_file blank-object
printf '[]' | put settings_file empty-list
printf '{"a": {}, "b": []}' | put settings_file empty-members
printf '\xef\xbb\xbf{"a": 1}\r\n' | put settings_file bom-crlf
printf '{"a": 1,, }' | put settings_file bad

echo "seeded: $(find "$OUT" -type f | wc -l) files in $(find "$OUT" -mindepth 1 -maxdepth 1 -type d | wc -l) corpora under $OUT"
