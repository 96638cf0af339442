#!/usr/bin/env bash
# Runs a build's tests N times as CI runs them on a small machine, and worse:
# on two pinned cores (taskset -c 0,1, so nproc says 2 and ctest runs two at a
# time) with a busy loop beside them on the same cores. Reports how many of
# the runs passed, and each failed test with the run it failed in.
#
#   scripts/stress-test.sh BUILD_DIR N [CTEST_REGEX]
#   STRESS_CORES=2,3 scripts/stress-test.sh ...   # other cores: runs side by side
#
# The sanitizer builds want the options scripts/test.sh sets; they are set
# here the same way when the build dir's cache says it is sanitized.
set -euo pipefail

if [ $# -lt 2 ] || ! [ "$2" -gt 0 ] 2>/dev/null; then
  echo "usage: $0 BUILD_DIR N [CTEST_REGEX]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
runs=$2
regex=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cores=${STRESS_CORES:-0,1}

case "$(grep -s '^MARROWFEN_SANITIZE:' "$build/CMakeCache.txt" | cut -d= -f2)" in
  thread) export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" ;;
  address) export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
           export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" ;;
esac

logs=$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-stress.XXXXXX")
hog=""
ctest_pid=""
cleanup() {
  # The hog, and a ctest cut short (with the tests it started: it leads a
  # process group of its own).
  if [ -n "$hog" ]; then kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true; fi
  if [ -n "$ctest_pid" ] && kill -0 "$ctest_pid" 2>/dev/null; then
    kill -TERM -- "-$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# One busy loop, on the same two cores as the tests.
taskset -c "$cores" sh -c 'while :; do :; done' &
hog=$!

args=(--test-dir "$build" --output-on-failure -j 2 --timeout 600)
[ -n "$regex" ] && args+=(-R "$regex")
passed=0
for i in $(seq 1 "$runs"); do
  log="$logs/run-$i.log"
  began=$(date +%s)
  # A process group of its own, so that the trap can end what it started.
  set +e
  setsid taskset -c "$cores" ctest "${args[@]}" >"$log" 2>&1 &
  ctest_pid=$!
  wait "$ctest_pid"
  status=$?
  set -e
  ctest_pid=""
  took=$(( $(date +%s) - began ))
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "run $i/$runs: passed (${took} s)"
  else
    echo "run $i/$runs: FAILED (${took} s, status $status), log $log"
    sed -n '/The following tests FAILED/,$p' "$log" | sed 1d | sed 's/^/    /'
  fi
done
echo "passed $passed of $runs runs of ${regex:-every test} in $build (logs in $logs)"
[ "$passed" -eq "$runs" ]
