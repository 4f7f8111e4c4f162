#!/usr/bin/env bash
# Runs every built fuzz target for a while: fuzz/run.sh BUILD_DIR [SECONDS]
#
# FUZZ_TARGETS, when set, names the targets to run (by name, with or without "fuzz_", separated
# by blanks); by default every built target runs.
# SECONDS per target: the argument, else FUZZ_SECONDS, else 60. Each target runs with its
# dictionary (fuzz/dict/, joined per target), its corpus BUILD_DIR/fuzz-corpus/<target> (seeded by
# fuzz/seed.sh when missing; new inputs the fuzzer finds are kept there for the next run),
# -max_len 1048576 and -rss_limit_mb 2048, from a scratch folder BUILD_DIR/fuzz-work/<target>
# (an input that names a relative path names something in there). Every input that crashed,
# leaked, timed out or ran out of memory is copied into tests/fixtures/fuzz-crashes/<target>/,
# where it stays to become a regression case. The exit status is 1 when any target found one
# (or did not run), else 0; the log of each run is BUILD_DIR/fuzz-work/<target>/log.
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -d "$1" ]; then
  echo "usage: fuzz/run.sh BUILD_DIR [SECONDS]   (BUILD_DIR: the build folder configured with -DQUARN_FUZZ=ON)" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
EACH=${2:-${FUZZ_SECONDS:-60}}
case $EACH in
  '' | *[!0-9]*) echo "fuzz/run.sh: SECONDS must be a whole number, not '$EACH'" >&2; exit 2 ;;
esac
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/fuzz
CORPUS=$BUILD/fuzz-corpus
WORK=$BUILD/fuzz-work
CRASHES=$ROOT/tests/fixtures/fuzz-crashes

# The dictionaries of a target, by file name under fuzz/dict/.
dicts_of() {
  case $1 in
    fuzz_read_claude_code) echo claude_code json ;;
    fuzz_read_cursor) echo cursor json ;;
    fuzz_read_copilot) echo copilot json ;;
    fuzz_read_auto) echo claude_code cursor copilot ;;
    fuzz_read_cursor_bubble) echo cursor json ;;
    fuzz_json) echo json ;;
    fuzz_reflection) echo reflection json ;;
    fuzz_markers) echo marker ;;
    fuzz_catalog) echo catalog json ;;
    fuzz_filing) echo catalog json ;;
    fuzz_hook) echo hook claude_code ;;
    fuzz_mcp) echo jsonrpc reflection ;;
    fuzz_settings_file) echo settings json ;;
    fuzz_web_request) echo http json ;;
    *) echo json ;;
  esac
}

shopt -s nullglob
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=()
  for name in $FUZZ_TARGETS; do
    exe=$BIN/fuzz_${name#fuzz_}
    if [ ! -x "$exe" ]; then
      echo "fuzz/run.sh: no fuzz target $name in $BIN" >&2
      exit 2
    fi
    targets+=("$exe")
  done
else
  targets=("$BIN"/fuzz_*)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no fuzz targets in $BIN; build them first (cmake --build $BUILD --target quarn_fuzz)" >&2
  exit 2
fi
if [ ! -d "$CORPUS" ]; then
  "$ROOT/fuzz/seed.sh" "$CORPUS" || exit 2
fi

# A finding stops the process: sanitizers report and end it, undefined behaviour included.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || continue
  t=$(basename "$exe")
  here=$WORK/$t
  artifacts=$here/artifacts
  rm -rf "$artifacts"
  mkdir -p "$artifacts" "$CORPUS/$t"
  dict=$here/$t.dict
  : >"$dict"
  for d in $(dicts_of "$t"); do
    [ -f "$ROOT/fuzz/dict/$d.dict" ] && cat "$ROOT/fuzz/dict/$d.dict" >>"$dict"
  done

  echo "== $t: ${EACH}s"
  (cd "$here" && "$exe" -max_total_time="$EACH" -max_len=1048576 -rss_limit_mb=2048 \
      -timeout="${FUZZ_TIMEOUT:-30}" -dict="$dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$CORPUS/$t" >"$here/log" 2>&1)
  status=$?

  found=("$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*)
  if [ ${#found[@]} -gt 0 ]; then
    mkdir -p "$CRASHES/$t"
    cp -n "${found[@]}" "$CRASHES/$t/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$here/log" | tail -n 1)
  if [ $status -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
    failed+=("$t")
    echo "   FOUND: exit status $status, ${#found[@]} input(s) kept in tests/fixtures/fuzz-crashes/$t/ (log: $here/log)"
    grep -E 'fuzz property broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY:' "$here/log" |
      head -n 8 | sed 's/^/   /'
  else
    echo "   ok: ${runs:-?} inputs"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} target(s), ${EACH}s each"
