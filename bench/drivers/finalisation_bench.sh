#!/usr/bin/env bash
# Times the 16-bit finalisation of a one-hour recording against
# `sox in.wav -b 16 out.wav` on the same file, and measures the peak memory
# of each.
#
#   bench/drivers/finalisation_bench.sh [BUILD_DIR]
#
# BUILD_DIR holds the built bench targets (default: build-bench beside this
# directory). RUNS (default 5) sets the runs of each, whose median is
# reported; SECONDS_OF_AUDIO (default 3600) the recording's length;
# BENCH_TMP (default /tmp) where the ~1.9 GB of scratch files go.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build-bench}"
runs="${RUNS:-5}"
seconds="${SECONDS_OF_AUDIO:-3600}"
finalise="$build/bench/finalise_file"
make_recording="$build/bench/make_recording"

for tool in "$finalise" "$make_recording"; do
    [[ -x "$tool" ]] || {
        echo "missing $tool: cmake --build $build --target finalise_file make_recording" >&2
        exit 1
    }
done
command -v sox >/dev/null || { echo "sox is needed: apt-get install sox" >&2; exit 1; }
command -v soxi >/dev/null || { echo "soxi is needed: apt-get install sox" >&2; exit 1; }
# GNU time, for the peak resident set size.
if ! /usr/bin/time -f %M true >/dev/null 2>&1; then
    echo "GNU time is needed at /usr/bin/time: apt-get install time" >&2
    exit 1
fi

scratch="$(mktemp -d "${BENCH_TMP:-/tmp}/marrowfen-finalise-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
needed_kb=$((seconds * 44100 * 4 * 3 / 1024 + 65536))
avail_kb="$(df -Pk "$scratch" | awk 'NR == 2 { print $4 }')"
if ((avail_kb < needed_kb)); then
    echo "need $((needed_kb / 1024)) MiB free in $scratch, have $((avail_kb / 1024))" >&2
    exit 1
fi

frames=$((seconds * 44100))
echo "Writing a ${seconds} s float recording ($frames frames) in $scratch ..."
"$make_recording" "$scratch/in.wav" "$seconds"
echo "  $(stat -c %s "$scratch/in.wav") bytes"

# Every run starts from the same state: inputs in the page cache, nothing
# left dirty, the file system settled after the previous run's deletions.
settle() {
    sync
    sleep 2
}

# Runs a command under GNU time; prints "seconds peak_kb". Its own output
# is shown only when it fails (sox warns about a plain float fmt chunk).
measure() {
    local out="$scratch/time.txt" log="$scratch/log.txt"
    if ! /usr/bin/time -o "$out" -f "%e %M" "$@" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
    cat "$out"
}

ours_times=() ours_rss=() sox_times=() sox_rss=()
for ((run = 1; run <= runs; run++)); do
    cp "$scratch/in.wav" "$scratch/ours.wav"
    settle
    read -r t m < <(measure "$finalise" "$scratch/ours.wav")
    ours_times+=("$t") ours_rss+=("$m")
    if [[ "$(soxi -b "$scratch/ours.wav")" != 16 || "$(soxi -s "$scratch/ours.wav")" != "$frames" ]]; then
        echo "our output is not a 16-bit file of $frames frames" >&2
        exit 1
    fi

    rm -f "$scratch/sox.wav"
    settle
    read -r t m < <(measure sox "$scratch/in.wav" -b 16 "$scratch/sox.wav")
    sox_times+=("$t") sox_rss+=("$m")
    echo "  run $run: ours ${ours_times[-1]} s, sox ${sox_times[-1]} s"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { printf '%s\n' "$@" | sort -g | tail -1; }

ours_t="$(median "${ours_times[@]}")"
sox_t="$(median "${sox_times[@]}")"
ours_m="$(largest "${ours_rss[@]}")"
sox_m="$(largest "${sox_rss[@]}")"

echo
echo "Finalising $frames frames ($seconds s) of float WAV as 16-bit, median of $runs runs"
awk -v ot="$ours_t" -v st="$sox_t" -v om="$ours_m" -v sm="$sox_m" \
    -v oall="${ours_times[*]}" -v sall="${sox_times[*]}" 'BEGIN {
    printf "%-24s %9s %16s   %s\n", "", "time (s)", "peak RSS (MiB)", "runs (s)"
    printf "%-24s %9.2f %16.1f   %s\n", "finalise_file", ot, om / 1024, oall
    printf "%-24s %9.2f %16.1f   %s\n", "sox in.wav -b 16 out.wav", st, sm / 1024, sall
    printf "%-24s %9.2f %16.2f\n", "ratio (ours / sox)", ot / st, om / sm
    printf "\ntargets: time <= 0.5 x sox: %s (%.2f); peak RSS <= 16 MiB: %s (%.1f MiB)\n",
        (ot <= 0.5 * st) ? "met" : "NOT met", ot / st, (om <= 16384) ? "met" : "NOT met", om / 1024
}'
echo "(ours flushes the new file to disk and replaces the original; sox leaves its output unflushed)"
