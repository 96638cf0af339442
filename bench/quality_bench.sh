#!/usr/bin/env bash
# Measures what the recorder does to a 1 kHz sine at amplitude 0.05: SINAD,
# the largest spur at the 46.875 Hz block-rate spacing within 1000 ± 500 Hz,
# and drift. Prints figures and whether each target holds; fails only when a
# step cannot run.
#
#   bench/quality_bench.sh [BUILD_DIR]
#
# BUILD_DIR (default: build-bench beside this directory) holds the built
# marrowfen-audio and bench/quality_probe; this script builds nothing.
# TONE_SECONDS (default 8) sets the length of each real recording.
#
# Two sources of figures:
# - the real paths: a private sound server (scripts/pulse-server.sh) plays
#   the sine at 48 kHz into its null sink while the built recorder captures
#   the monitor, once recording a file (--out, --timeout) and once streaming
#   (--stream-pcm until its input ends);
# - quality_probe: the same sine through the recording and stream arithmetic
#   in 1024-frame blocks, each block on its own and with the time base
#   carried, and the frame counts after a simulated hour of blocks.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
build="$(cd "$build" && pwd)"
recorder="$build/marrowfen-audio"
probe="$build/bench/quality_probe"
seconds="${TONE_SECONDS:-8}"
python=/usr/bin/python3  # Debian's, which has python3-numpy

[[ "$seconds" =~ ^[1-9][0-9]*$ ]] && ((seconds >= 3)) || {
    echo "TONE_SECONDS takes a whole number of at least 3" >&2
    exit 2
}
for tool in "$recorder" "$probe"; do
    [[ -x "$tool" ]] || {
        echo "missing $tool: cmake --build $build --target marrowfen-audio quality_probe" >&2
        exit 1
    }
done
for tool in pulseaudio paplay pactl timeout; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
"$python" -c "import numpy" 2>/dev/null || {
    echo "numpy is needed: apt-get install python3-numpy" >&2
    exit 1
}

scratch="$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-quality-XXXXXX")"
server="$scratch/server"
players=()

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    for pid in "${players[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    "$root/scripts/pulse-server.sh" stop "$server" >/dev/null 2>&1 || true
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "Probe: the sine through the arithmetic in 1024-frame blocks ..." >&2
mkdir -p "$scratch/probe"
timeout -k 5 120 "$probe" "$scratch/probe" 10 >"$scratch/hour.txt"

# The tone, stereo float32 at 48 kHz: two seconds longer than each recording.
"$python" - "$scratch/sine.raw" $((seconds + 2)) <<'EOF'
import sys
import numpy as np
frames = 48000 * int(sys.argv[2])
x = (0.05 * np.sin(2 * np.pi * 1000.0 * np.arange(frames) / 48000.0)).astype("<f4")
np.repeat(x, 2).tofile(sys.argv[1])
EOF

# With $$ as owner, the server goes even if this script is killed outright.
"$root/scripts/pulse-server.sh" start "$server" $$ >/dev/null
# shellcheck disable=SC1091
source "$server/env"

# Starts the tone; the recorder starts once it is under way.
play() {
    paplay --raw --format=float32le --rate=48000 --channels=2 "$scratch/sine.raw" &
    players+=($!)
    sleep 0.5
}

stop_players() {
    for pid in "${players[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    players=()
}

echo "Real path, file: --out --timeout $seconds ..." >&2
play
timeout -k 5 $((seconds + 30)) "$recorder" --out "$scratch/file.wav" --timeout "$seconds" \
    </dev/null 2>"$scratch/file.log" || { cat "$scratch/file.log" >&2; exit 1; }
stop_players

echo "Real path, stream: --stream-pcm for $seconds s ..." >&2
play
sleep "$seconds" | timeout -k 5 $((seconds + 30)) "$recorder" --stream-pcm \
    >"$scratch/stream.s16" 2>"$scratch/stream.log" || { cat "$scratch/stream.log" >&2; exit 1; }
stop_players

echo >&2
"$python" "$here/quality_analyse.py" \
    "real file (as built):44100:$scratch/file.wav" \
    "real stream (as built):16000:$scratch/stream.s16" \
    "probe file, per block:44100:$scratch/probe/file_per_block.s16" \
    "probe file, carried:44100:$scratch/probe/file_carried.s16" \
    "probe stream, per block:16000:$scratch/probe/stream_per_block.s16" \
    "probe stream, carried:16000:$scratch/probe/stream_carried.s16" | tee "$scratch/figures.txt"

echo
echo "A simulated hour of 1024-frame blocks at 48 kHz (frames; drift = count - exact):"
awk '{
    printf "  %-7s exact %10d   per block %10d (drift %+7d = %+.3f s)   carried %10d (drift %+d)\n",
        $2, $4, $6, $6 - $4, ($6 - $4) / ($4 / 3600), $8, $8 - $4
}' "$scratch/hour.txt"

echo
echo "Targets (carried figures; the real paths meet them once the recorder resamples carried):"
awk -v file_min=60 -v stream_min=80 -v spur_max=-90 '
    /probe file, carried/   { verdict("file SINAD >= 60 dB", $(NF-3) >= file_min); verdict("file spur <= -90 dBc", $(NF-2) <= spur_max) }
    /probe stream, carried/ { verdict("stream SINAD >= 80 dB", $(NF-3) >= stream_min); verdict("stream spur <= -90 dBc", $(NF-2) <= spur_max) }
    function verdict(what, ok) { printf "  %-26s %s\n", what, ok ? "yes" : "NO" }
' "$scratch/figures.txt"
awk '{ d = $8 - $4; printf "  %-26s %s\n", $2 " drift under a frame/hour", (d < 1 && d > -1) ? "yes" : "NO" }' \
    "$scratch/hour.txt"
