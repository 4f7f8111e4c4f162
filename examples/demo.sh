#!/usr/bin/env bash
# Shows the engine on the bundled example: a short Claude Code session in a small project
# ("tally", a CSV invoice exporter) and the reflection its agent wrote about it. Everything is
# written into a temporary folder, which is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
Q="$(cd "${BUILD:-build}" && pwd)/quarn"
SESSION_ID="6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84"
RECORDED_CWD="/home/ana/code/tally"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# The project the session ran in, with a hand-written rules file that must survive.
mkdir -p tally
printf '# tally\n\nHand-written notes: run `make test` before committing.\n' > tally/CLAUDE.md
# The transcript as Claude Code wrote it, with the project moved to this temporary folder.
sed "s#${RECORDED_CWD}#${WORK}/tally#g" "$ROOT/examples/tally-session.jsonl" > tally-session.jsonl
cp "$ROOT/examples/tally-reflection.json" tally-reflection.json

export QUARN_HOME="$WORK/.quarn"
unset QUARN_WINDOW

step() {
    echo
    echo "\$ quarn $*"
    "$Q" "$@" || { status=$?; echo "(quarn ended with status $status)"; exit "$status"; }
}

echo "quarn demo: the store is $QUARN_HOME, the project $WORK/tally"
step version
step capture tally-session.jsonl
step dispose "$SESSION_ID" --reflection tally-reflection.json --authored-by claude-sonnet-4-5
step show "$SESSION_ID"
step queue
step compile --host claude_code --workspace tally --dry-run
echo
echo "\$ head -n 5 tally/CLAUDE.md    # the hand-written text stays above the block"
head -n 5 tally/CLAUDE.md
