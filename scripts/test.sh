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
run_tests build-plain

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
build tsan -DMARROWFEN_SANITIZE=thread
run_tests build-tsan
unset TSAN_OPTIONS

export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
build asan -DMARROWFEN_SANITIZE=address
run_tests build-asan
