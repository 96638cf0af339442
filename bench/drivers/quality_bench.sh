#!/usr/bin/env bash
# Measures what the recorder does to sound, by default and with --hq: SINAD
# of a 1 kHz sine at amplitude 0.05, the largest spur at the 46.875 Hz
# block-rate spacing within 1000 ± 500 Hz, and drift; the alias or image of
# 9, 12 and 20 kHz sines; the passband's flatness; and the recorder's CPU
# time. Prints figures and whether each target holds; fails only when a step
# cannot run.
#
#   bench/drivers/quality_bench.sh [BUILD_DIR]
#
# BUILD_DIR (default: build-bench beside this directory) holds the built
# marrowfen-audio and bench/quality_probe; this script builds nothing.
# TONE_SECONDS (default 8) sets the length of each 1 kHz recording,
# ALIAS_SECONDS (default 4) that of the others.
#
# Two sources of figures:
# - the real paths: a private sound server (scripts/pulse-server.sh) plays
#   each sound at 48 kHz into its null sink while the built recorder
#   captures the monitor, once recording a file (--out, --timeout) and once
#   streaming (--stream-pcm until its input ends), by default and with --hq.
#   The sounds: the 1 kHz sine; 9, 12 and 20 kHz sines at the same
#   amplitude; and sums of equal sines at 0.01 (the file's up to 20 kHz,
#   the stream's up to 7 kHz) for flatness;
# - quality_probe: the sines through the recording and stream arithmetic
#   in 1024-frame blocks, each block on its own, with the time base carried
#   and band-limited, and the frame counts after a simulated hour of blocks.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-bench}"
build="$(cd "$build" && pwd)"
recorder="$build/marrowfen-audio"
probe="$build/bench/quality_probe"
seconds="${TONE_SECONDS:-8}"
short="${ALIAS_SECONDS:-4}"
python=/usr/bin/python3  # Debian's, which has python3-numpy

for value in "$seconds" "$short"; do
    [[ "$value" =~ ^[1-9][0-9]*$ ]] && ((value >= 3)) || {
        echo "TONE_SECONDS and ALIAS_SECONDS take a whole number of at least 3" >&2
        exit 2
    }
done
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

echo "Probe: the sines through the arithmetic in 1024-frame blocks ..." >&2
mkdir -p "$scratch/probe"
timeout -k 5 120 "$probe" "$scratch/probe" 10 >"$scratch/hour.txt"

# make_tones FILE SECONDS HZ:AMPLITUDE,...: the sum of the sines, stereo
# float32 at 48 kHz, two seconds longer than the recordings made while it
# plays.
make_tones() {
    "$python" - "$@" <<'EOF'
import sys
import numpy as np
frames = 48000 * int(sys.argv[2])
t = np.arange(frames) / 48000.0
x = np.zeros(frames)
for part in sys.argv[3].split(","):
    hz, amplitude = (float(v) for v in part.split(":"))
    x += amplitude * np.sin(2 * np.pi * hz * t)
np.repeat(x.astype("<f4"), 2).tofile(sys.argv[1])
EOF
}
file_tones="100,1000,5000,10000,15000,18000,20000"
stream_tones="100,1000,3000,5000,6000,7000"
at_level() { echo "$1" | sed "s/,/:$2,/g; s/\$/:$2/"; }
make_tones "$scratch/sine.raw" $((seconds + 2)) 1000:0.05
for hz in 9000 12000 20000; do make_tones "$scratch/sine$hz.raw" $((short + 2)) "$hz:0.05"; done
make_tones "$scratch/flat_file.raw" $((short + 2)) "$(at_level "$file_tones" 0.01)"
make_tones "$scratch/flat_stream.raw" $((short + 2)) "$(at_level "$stream_tones" 0.01)"

# cpu.py FILE COMMAND...: runs the command and writes its CPU time (user +
# system, seconds) to FILE.
cat >"$scratch/cpu.py" <<'EOF'
import resource
import subprocess
import sys
status = subprocess.call(sys.argv[2:])
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write("%.3f\n" % (usage.ru_utime + usage.ru_stime))
sys.exit(status)
EOF

# With $$ as owner, the server goes even if this script is killed outright.
"$root/scripts/pulse-server.sh" start "$server" $$ >/dev/null
# shellcheck disable=SC1091
source "$server/env"

# Starts a sound; the recorder starts once it is under way.
play() {
    paplay --raw --format=float32le --rate=48000 --channels=2 "$1" &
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

# record NAME SOUND SECONDS [OPTION...]: NAME.wav with --out --timeout, then
# NAME.s16 with --stream-pcm for as long; NAME.file.cpu and NAME.stream.cpu
# hold the recorder's CPU time.
record() {
    local name="$1" sound="$2" length="$3"
    shift 3
    echo "Real path, $name ${*:-(default)}: file, then stream, $length s each ..." >&2
    play "$sound"
    timeout -k 5 $((length + 30)) "$python" "$scratch/cpu.py" "$scratch/$name.file.cpu" \
        "$recorder" --out "$scratch/$name.wav" --timeout "$length" "$@" \
        </dev/null 2>"$scratch/$name.file.log" || { cat "$scratch/$name.file.log" >&2; exit 1; }
    stop_players
    play "$sound"
    sleep "$length" | timeout -k 5 $((length + 30)) "$python" "$scratch/cpu.py" \
        "$scratch/$name.stream.cpu" "$recorder" --stream-pcm "$@" \
        >"$scratch/$name.s16" 2>"$scratch/$name.stream.log" || {
        cat "$scratch/$name.stream.log" >&2
        exit 1
    }
    stop_players
}

record tone "$scratch/sine.raw" "$seconds"
record tone_hq "$scratch/sine.raw" "$seconds" --hq
for hz in 9000 12000 20000; do
    record "alias$hz" "$scratch/sine$hz.raw" "$short"
    record "alias${hz}_hq" "$scratch/sine$hz.raw" "$short" --hq
done
record flat "$scratch/flat_file.raw" "$short"
record flat_hq "$scratch/flat_file.raw" "$short" --hq
record flats "$scratch/flat_stream.raw" "$short"
record flats_hq "$scratch/flat_stream.raw" "$short" --hq

echo >&2
"$python" "$root/bench/probes/quality_analyse.py" \
    "real file:44100:$scratch/tone.wav" \
    "real stream:16000:$scratch/tone.s16" \
    "real file --hq:44100:$scratch/tone_hq.wav" \
    "real stream --hq:16000:$scratch/tone_hq.s16" \
    "probe file, per block:44100:$scratch/probe/file_per_block.s16" \
    "probe file, carried:44100:$scratch/probe/file_carried.s16" \
    "probe stream, per block:16000:$scratch/probe/stream_per_block.s16" \
    "probe stream, carried:16000:$scratch/probe/stream_carried.s16" \
    "probe file, band-limited:44100:$scratch/probe/file_band_limited.s16" \
    "probe stream, band-limited:16000:$scratch/probe/stream_band_limited.s16" |
    tee "$scratch/figures.txt"

for hz in 9000 12000 20000; do
    echo
    "$python" "$root/bench/probes/quality_analyse.py" --alias "$hz" --reference 0.25 \
        "real file:44100:$scratch/alias$hz.wav" \
        "real file --hq:44100:$scratch/alias${hz}_hq.wav" \
        "real stream:16000:$scratch/alias$hz.s16" \
        "real stream --hq:16000:$scratch/alias${hz}_hq.s16" \
        "probe file:44100:$scratch/probe/linear_file_$hz.s16" \
        "probe file, band-limited:44100:$scratch/probe/hq_file_$hz.s16" \
        "probe stream:16000:$scratch/probe/linear_stream_$hz.s16" \
        "probe stream, band-limited:16000:$scratch/probe/hq_stream_$hz.s16" |
        tee -a "$scratch/aliases.txt"
done

echo
echo "Passband: each sine's level against the 1 kHz one's, in dB:"
"$python" "$root/bench/probes/quality_analyse.py" --flatness "$file_tones" \
    "real file:44100:$scratch/flat.wav" "real file --hq:44100:$scratch/flat_hq.wav" |
    tee "$scratch/flat.txt"
"$python" "$root/bench/probes/quality_analyse.py" --flatness "$stream_tones" \
    "real stream:16000:$scratch/flats.s16" "real stream --hq:16000:$scratch/flats_hq.s16" |
    tee -a "$scratch/flat.txt"

echo
echo "Recorder CPU time (user + system) while recording the 1 kHz sine for $seconds s:"
for path in file stream; do
    awk -v p="$path" -v a="$(cat "$scratch/tone.$path.cpu")" \
        -v b="$(cat "$scratch/tone_hq.$path.cpu")" -v s="$seconds" 'BEGIN {
        printf "  %-6s default %.3f s (%.2f %%)   --hq %.3f s (%.2f %%)   ratio %.2f\n",
            p, a, 100 * a / s, b, 100 * b / s, (a > 0 ? b / a : 0)
    }' | tee -a "$scratch/cpu.txt"
done

echo
echo "A simulated hour of 1024-frame blocks at 48 kHz (frames; drift = count - exact):"
awk '{
    printf "  %-7s exact %10d   per block %10d (drift %+7d = %+.3f s)   carried %10d (drift %+d)\n",
        $2, $4, $6, $6 - $4, ($6 - $4) / ($4 / 3600), $8, $8 - $4
}' "$scratch/hour.txt"

echo
echo "Targets:"
awk -v file_min=60 -v stream_min=80 -v spur_max=-90 '
    /probe file, carried/   { verdict("file SINAD >= 60 dB", $(NF-3) >= file_min); verdict("file spur <= -90 dBc", $(NF-2) <= spur_max) }
    /probe stream, carried/ { verdict("stream SINAD >= 80 dB", $(NF-3) >= stream_min); verdict("stream spur <= -90 dBc", $(NF-2) <= spur_max) }
    function verdict(what, ok) { printf "  %-30s %s\n", what, ok ? "yes" : "NO" }
' "$scratch/figures.txt"
awk '{ d = $8 - $4; printf "  %-30s %s\n", $2 " drift under a frame/hour", (d < 1 && d > -1) ? "yes" : "NO" }' \
    "$scratch/hour.txt"
# The analysis prints a 34-character label, then the figures.
awk '/^real stream --hq/ { seen = 1; split(substr($0, 36), f, " "); if (f[1] > -90) bad = 1 }
    END { printf "  %-30s %s\n", "--hq stream alias <= -90 dB", seen && !bad ? "yes" : "NO" }' \
    "$scratch/aliases.txt"
awk '/--hq/ { seen = 1; split(substr($0, 36), f, " "); if (f[1] < -0.1 || f[1] > 0.1) bad = 1 }
    END { printf "  %-30s %s\n", "--hq flat within 0.1 dB", seen && !bad ? "yes" : "NO" }' \
    "$scratch/flat.txt"
awk '{ if ($NF > 2.0) bad = 1 }
    END { printf "  %-30s %s\n", "--hq CPU <= 2x default", bad ? "NO" : "yes" }' "$scratch/cpu.txt"
