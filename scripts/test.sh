#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a
# plain build with warnings as errors, under ThreadSanitizer, and under
# AddressSanitizer with UBSan. The tests that need a sound server start
# private PulseAudio servers and headless PipeWire stacks of their own (the
# end-to-end tests take PipeWire in the plain build only).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

echo "== format check"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

jobs=$(nproc)
build() {  # name, extra cmake arguments...
  local dir="build-$1"; shift
  echo "== build $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWFEN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # dir
  echo "== test $1"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

build plain

# The sanitizer trees build while the plain tests run: those spend most of
# their time waiting on real-time audio, and the build, at the lowest
# priority, takes only what they leave (the tests hold to their bounds on a
# loaded machine: scripts/stress-test.sh). A job of its own, so that a
# failed test run ends the build with it.
set -m
sanitized_log=$(mktemp)
nice -n 19 bash -c "$(declare -f build); jobs=$jobs; set -euo pipefail
  build tsan -DMARROWFEN_SANITIZE=thread && build asan -DMARROWFEN_SANITIZE=address" \
  >"$sanitized_log" 2>&1 &
builder=$!
set +m
trap 'kill -- -$builder 2>/dev/null || true; rm -f "$sanitized_log"' EXIT
run_tests build-plain
if ! wait "$builder"; then
  cat "$sanitized_log"
  exit 1
fi
grep '^== build' "$sanitized_log"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
run_tests build-tsan
unset TSAN_OPTIONS

export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
run_tests build-asan
