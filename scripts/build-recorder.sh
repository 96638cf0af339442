#!/usr/bin/env bash
# Builds the recorder alone, without tests or benchmarks, into DIR
# (build-demo unless given). A build directory that exists already is reused:
# only what changed is built again.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-demo}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DMARROWFEN_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target marrowfen-audio
