#!/usr/bin/env bash
# Compares the recorder with parec on one private sound server: time to
# readiness, time from "start" to the output file, click-to-stdout latency,
# and CPU per minute of recording (server included). Prints figures only;
# nothing here passes or fails on timing.
#
#   bench/capture_bench.sh [RECORDER]
#
# RECORDER is the built recorder (default: build/marrowfen-audio in the
# checkout); this script builds nothing. RUNS (default 10) sets the start-ups
# and starts timed, CLICKS (default 10) the clicks per latency pass,
# CPU_SECONDS (default 20) the length of each CPU measurement and CPU_ROUNDS
# (default 2) how many times each is taken, interleaved with the others.
# SERVER=pipewire runs it all against a private PipeWire stack (pipewire,
# wireplumber, pipewire-pulse) instead of PulseAudio; the server CPU is then
# pipewire's.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
recorder="${1:-$root/build/marrowfen-audio}"
runs="${RUNS:-10}"
clicks="${CLICKS:-10}"
cpu_seconds="${CPU_SECONDS:-20}"
cpu_rounds="${CPU_ROUNDS:-2}"
probe="$here/capture_bench_probe.py"
# parec --latency-msec=20, server included, as measured before this script.
parec_cpu_reference=1.17

if [[ ! -x "$recorder" ]]; then
    echo "no recorder at $recorder: cmake --build build --target marrowfen-audio" >&2
    exit 1
fi
recorder="$(cd "$(dirname "$recorder")" && pwd)/$(basename "$recorder")"
for n in "$runs" "$clicks" "$cpu_seconds" "$cpu_rounds"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS, CLICKS, CPU_SECONDS and CPU_ROUNDS take whole numbers" >&2; exit 2; }
done
for tool in pulseaudio parec pacat pactl sox python3 timeout; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

# The server lives in the scratch directory itself: if this script is killed
# outright, the server's watcher removes the lot.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-capture-bench-XXXXXX")"
server="$scratch"
probe_pid=""

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [[ -n "$probe_pid" ]]; then
        # timeout passes the TERM on to the probe and everything it started.
        kill -TERM "$probe_pid" 2>/dev/null || true
        wait "$probe_pid" 2>/dev/null || true
    fi
    "${server_script:-$root/scripts/pulse-server.sh}" stop "$server" >/dev/null 2>&1 || true
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# With $$ as owner, the server goes even if this script is killed outright.
server_script="$root/scripts/pulse-server.sh"
[[ "${SERVER:-pulseaudio}" == pipewire ]] && server_script="$root/scripts/pipewire-server.sh"
"$server_script" start "$server" $$ >/dev/null
# shellcheck disable=SC1091
source "$server/env"
if [[ -f "$server/daemons.pid" ]]; then
    server_pid="$(head -n 1 "$server/daemons.pid")"
else
    server_pid="$(cat "$server/pid")"
fi

# Runs one probe under a hard time limit, in the background so that a signal
# reaches the trap at once; its "key value" lines go to the results file.
run_probe() {
    local limit=$1
    shift
    timeout -k 5 "$limit" python3 "$probe" "$recorder" "$scratch" "$@" \
        </dev/null >>"$scratch/results" &
    probe_pid=$!
    local status=0
    wait "$probe_pid" || status=$?
    probe_pid=""
    if ((status != 0)); then
        echo "probe '$1' failed (status $status)" >&2
        exit 1
    fi
}

echo "Server: pid $server_pid, $(pactl get-default-sink) (recorder: $recorder)" >&2
echo "Start-up, $runs runs each (ms):" >&2
run_probe $((60 + runs * 10)) startup "$runs"
echo "'start' to the output file, $runs runs, tone playing (ms):" >&2
run_probe $((60 + runs * 10)) start-to-file "$runs"
echo "Click latency, $clicks clicks per pass (ms):" >&2
run_probe $((60 + clicks * 10)) clicks "$clicks"
echo "CPU, ${cpu_seconds} s per case and round, $cpu_rounds rounds, tone playing:" >&2
run_probe $((60 + (cpu_seconds + 15) * 4 * cpu_rounds)) cpu "$cpu_seconds" "$cpu_rounds" "$server_pid"

declare -A r
while read -r key value; do r[$key]=$value; done <"$scratch/results"

# row LABEL OURS PAREC TARGET: figures to one decimal, ratio OURS/PAREC.
# TARGET is "ratio<=X", "ours<=X" or "-" (no target); HOLDS says whether it is met.
row() {
    awk -v label="$1" -v ours="$2" -v parec="$3" -v target="$4" 'BEGIN {
        ratio = (parec != "-" && parec > 0) ? sprintf("%.2f", ours / parec) : "-"
        holds = "-"
        split(target, t, "<=")
        if (t[1] == "ratio" && ratio != "-") holds = (ours / parec <= t[2]) ? "yes" : "NO"
        if (t[1] == "ours") holds = (ours <= t[2]) ? "yes" : "NO"
        shown = (parec == "-") ? "-" : sprintf("%.2f", parec)
        printf "%-46s %9.2f %9s %7s  %-12s %s\n", label, ours, shown, ratio, target, holds
    }'
}

stream_cpu=$(awk -v a="${r[cpu_stream_client]}" -v b="${r[cpu_stream_server]}" 'BEGIN { print a + b }')
direct_cpu=$(awk -v a="${r[cpu_direct_client]}" -v b="${r[cpu_direct_server]}" 'BEGIN { print a + b }')
parec_cpu=$(awk -v a="${r[cpu_parec_client]}" -v b="${r[cpu_parec_server]}" 'BEGIN { print a + b }')
block_ms=21.3

echo
printf "%-46s %9s %9s %7s  %-12s %s\n" "figure" "recorder" "parec" "ratio" "target" "holds"
row "start to WARM_READY / first data, median ms" "${r[warm_ready_med]}" "${r[parec_first_med]}" "ratio<=0.5"
row "start to WARM_READY / first data, min ms" "${r[warm_ready_min]}" "${r[parec_first_min]}" "ratio<=0.5"
row "  of which start to first stderr line, med ms" "${r[first_line_med]}" "-" "-"
row "stream: start to first PCM, median ms" "${r[stream_first_med]}" "${r[parec_first_med]}" "-"
row "'start' to 'Output file opened', median ms" "${r[start_opened_med]}" "-" "-"
row "'start' to 'First buffer written', median ms" "${r[start_written_med]}" "-" "-"
row "click to stdout, both running, median ms" "${r[click_both_recorder_med]}" "${r[click_both_parec_med]}" "-"
row "  recorder - parec per click, median ms" "${r[click_diff_med]}" "-" "ours<=$block_ms"
row "  recorder - parec per click, max ms" "${r[click_diff_max]}" "-" "-"
row "click to stdout, each alone, median ms" "${r[click_alone_recorder_med]}" "${r[click_alone_parec_med]}" "-"
row "CPU s/min, stream mode + server" "$stream_cpu" "$parec_cpu" "ratio<=1"
row "CPU s/min, direct mode + server" "$direct_cpu" "$parec_cpu" "ratio<=1"
row "  CPU s/min, stream mode client only" "${r[cpu_stream_client]}" "${r[cpu_parec_client]}" "-"
row "  CPU s/min, direct mode client only" "${r[cpu_direct_client]}" "${r[cpu_parec_client]}" "-"
row "  CPU s/min, server (stream / parec)" "${r[cpu_stream_server]}" "${r[cpu_parec_server]}" "-"
row "  CPU s/min, server (direct / parec)" "${r[cpu_direct_server]}" "${r[cpu_parec_server]}" "-"
row "  CPU s/min, server with only the tone" "${r[cpu_baseline_server]}" "-" "-"
row "CPU s/min, stream mode + server, vs earlier" "$stream_cpu" "$parec_cpu_reference" "ratio<=1"
echo
echo "parec: --latency-msec=20; float32 48 kHz stereo for timing, s16le 16 kHz mono for CPU."
echo "Clicks are 10 ms at level 0.1; a hit is the first read holding half that level."
