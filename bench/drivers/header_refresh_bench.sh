#!/usr/bin/env bash
# System calls and time per appended block, for each way of keeping the
# float WAV's header: libsndfile rewriting it after every write (before),
# our writer rewriting it after every write, every 100 ms of audio, or only
# at close.
#
#   bench/drivers/header_refresh_bench.sh [BUILD_DIR]
#
# BLOCKS (default 20000, about 7 minutes of audio) blocks of 940 frames go to
# a file in BENCH_TMP (default /dev/shm, so the disk does not blur the
# figures); RUNS (default 5) timed runs of each, median reported. Needs strace.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build-bench}"
tool="$build/bench/write_blocks"
blocks="${BLOCKS:-20000}"
runs="${RUNS:-5}"
[[ -x "$tool" ]] || { echo "missing $tool: cmake --build $build --target write_blocks" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is needed: apt-get install strace" >&2; exit 1; }

scratch="$(mktemp -d "${BENCH_TMP:-/dev/shm}/marrowfen-header-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

printf '%-9s %16s %14s   %s\n' mode "syscalls/block" "ns/block" "(median of $runs runs; per-run ns)"
for mode in sndfile every periodic close; do
    # Every system call of the process, from start to exit, over the blocks.
    strace -f -c -o "$scratch/strace.txt" "$tool" "$mode" "$blocks" "$scratch/a.wav" >/dev/null
    calls="$(awk '$NF == "total" { print $(NF - 2) }' "$scratch/strace.txt")"
    times=()
    for ((run = 1; run <= runs; run++)); do
        times+=("$("$tool" "$mode" "$blocks" "$scratch/a.wav" | awk '{ print $(NF - 3) }')")
    done
    median="$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
    awk -v m="$mode" -v c="$calls" -v b="$blocks" -v t="$median" -v all="${times[*]}" \
        'BEGIN { printf "%-9s %16.2f %14s   %s\n", m, c / b, t, all }'
done
