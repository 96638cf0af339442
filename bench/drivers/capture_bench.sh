#!/usr/bin/env bash
# Compares the recorder with parec on one private sound server and prints
# each target with its figure: time to readiness and from "start" to the
# output file, click-to-stdout latency, client and server CPU per minute of
# recording in direct, warm and stream mode, and what a SIGKILL leaves
# uncounted in the float file. Prints figures only; nothing here passes or
# fails on timing: the script exits 0 once every probe ran.
#
#   bench/drivers/capture_bench.sh [RECORDER]
#
# RECORDER is the built recorder (default: build/marrowfen-audio in the
# checkout); this script builds nothing. Knobs, as environment variables:
#   RUNS (10)        start-ups and starts timed
#   CLICKS (20)      clicks per latency pass (three passes)
#   CPU_SECONDS (10) length of each CPU window
#   CPU_PAIRS (5)    pairs of windows (the mode's, parec's) per mode
#   KILLS (10)       recordings killed with SIGKILL
#   BARE_CLIENT      the bare client measured beside the file modes (default:
#                    bench/capture_floor in the recorder's build directory)
#   SERVER=pipewire  a private PipeWire stack (pipewire, wireplumber,
#                    pipewire-pulse) instead of PulseAudio; the server's CPU
#                    is then that of all three daemons.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
recorder="${1:-$root/build/marrowfen-audio}"
runs="${RUNS:-10}"
clicks="${CLICKS:-20}"
cpu_seconds="${CPU_SECONDS:-10}"
cpu_pairs="${CPU_PAIRS:-5}"
kills="${KILLS:-10}"
probe="$root/bench/probes/capture_bench_probe.py"
# The bare client (bench/capture_floor) built beside the recorder, if any.
bare="${BARE_CLIENT:-$(dirname "$recorder")/bench/capture_floor}"

if [[ ! -x "$recorder" ]]; then
    echo "no recorder at $recorder: cmake --build build --target marrowfen-audio" >&2
    exit 1
fi
recorder="$(cd "$(dirname "$recorder")" && pwd)/$(basename "$recorder")"
if [[ -x "$bare" ]]; then
    export MARROWFEN_BARE_CLIENT
    MARROWFEN_BARE_CLIENT="$(cd "$(dirname "$bare")" && pwd)/$(basename "$bare")"
    bare_cases=1
else
    echo "no bare client at $bare (cmake --build ... --target capture_floor): its rows are left out" >&2
    bare_cases=0
fi
for n in "$runs" "$clicks" "$cpu_seconds" "$cpu_pairs" "$kills"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS, CLICKS, CPU_SECONDS, CPU_PAIRS and KILLS take whole numbers" >&2; exit 2; }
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
# Every daemon that serves us: pipewire-pulse speaks to the clients, pipewire
# moves the audio, wireplumber links the streams.
if [[ -f "$server/daemons.pid" ]]; then
    server_pids="$(paste -sd, "$server/daemons.pid")"
else
    server_pids="$(cat "$server/pid")"
fi

# Runs one probe under a hard time limit, in the background so that a signal
# reaches the trap at once; its "key value" lines go to the results file.
run_probe() {
    local limit=$1 began=$SECONDS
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
    echo "  ($1: $((SECONDS - began)) s)" >&2
}

echo "Server: pid $server_pids, $(pactl get-default-sink) (recorder: $recorder)" >&2
began=$SECONDS
echo "Start-up, $runs runs each (ms):" >&2
run_probe $((60 + runs * 10)) startup "$runs"
echo "'start' to the output file, $runs runs, tone playing (ms):" >&2
run_probe $((60 + runs * 10)) start-to-file "$runs"
echo "Click latency, $clicks clicks per pass (ms):" >&2
run_probe $((60 + clicks * 10)) clicks "$clicks"
echo "CPU, ${cpu_seconds} s windows, $cpu_pairs pairs per mode, tone playing:" >&2
run_probe $((60 + cpu_seconds + (cpu_seconds + 15) * (6 + 2 * bare_cases) * cpu_pairs)) cpu "$cpu_seconds" "$cpu_pairs" "$server_pids"
echo "SIGKILL during a recording, $kills times, tone playing:" >&2
run_probe $((60 + kills * 15)) crash "$kills"
echo "All probes ran in $((SECONDS - began)) s." >&2

declare -A r
while read -r key value; do r[$key]=$value; done <"$scratch/results"

# row LABEL OURS PAREC RATIO TARGET: figures to two decimals. RATIO is a
# figure, "-" for none, or "=" for OURS/PAREC. TARGET is "ratio<=X",
# "ours<=X" or "-" (no target); HOLDS says whether it is met.
row() {
    awk -v label="$1" -v ours="$2" -v parec="$3" -v ratio="$4" -v target="$5" 'BEGIN {
        if (ratio == "=") ratio = (parec != "-" && parec > 0) ? ours / parec : "-"
        holds = "-"
        split(target, t, "<=")
        if (t[1] == "ratio" && ratio != "-") holds = (ratio + 0 <= t[2] + 0) ? "yes" : "NO"
        if (t[1] == "ours") holds = (ours + 0 <= t[2] + 0) ? "yes" : "NO"
        shown = (parec == "-") ? "-" : sprintf("%.2f", parec)
        ratio = (ratio == "-") ? "-" : sprintf("%.2f", ratio)
        printf "%-50s %9.2f %9s %7s  %-10s %s\n", label, ours, shown, ratio, target, holds
    }'
}

# cpu_rows MODE TARGET: client and server, medians of each side and of the
# per-pair ratios.
cpu_rows() {
    row "CPU s/min, $1 mode, client" "${r[cpu_$1_client]}" "${r[cpu_$1_parec_client]}" \
        "${r[cpu_$1_client_ratio]}" "ratio<=$2"
    row "  server while serving it" "${r[cpu_$1_server]}" "${r[cpu_$1_parec_server]}" \
        "${r[cpu_$1_server_ratio]}" "ratio<=1"
}

echo
printf "%-50s %9s %9s %7s  %-10s %s\n" "figure" "recorder" "parec" "ratio" "target" "holds"
row "start to WARM_READY / first data, median ms" "${r[warm_ready_med]}" "${r[parec_first_med]}" = "ratio<=1"
row "  min ms" "${r[warm_ready_min]}" "${r[parec_first_min]}" = "-"
row "  of which start to first stderr line, median ms" "${r[first_line_med]}" "-" - "-"
row "stream: start to first PCM, median ms" "${r[stream_first_med]}" "${r[parec_first_med]}" = "-"
row "'start' to 'Output file opened', median ms" "${r[start_opened_med]}" "-" - "ours<=25"
row "  max ms" "${r[start_opened_max]}" "-" - "-"
row "'start' to 'First buffer written', median ms" "${r[start_written_med]}" "-" - "-"
row "click to stdout, all clicks, median ms" "${r[click_all_recorder_med]}" "${r[click_all_parec_med]}" = "ours<=11"
row "  max ms" "${r[click_all_recorder_max]}" "${r[click_all_parec_max]}" = "ours<=23"
row "  with parec running, median ms" "${r[click_both_recorder_med]}" "${r[click_both_parec_med]}" = "-"
row "  with parec running, max ms" "${r[click_both_recorder_max]}" "${r[click_both_parec_max]}" = "-"
row "  each alone, median ms" "${r[click_alone_recorder_med]}" "${r[click_alone_parec_med]}" = "-"
row "  each alone, max ms" "${r[click_alone_recorder_max]}" "${r[click_alone_parec_max]}" = "-"
row "  recorder - parec per click, median ms" "${r[click_diff_med]}" "-" - "-"
cpu_rows direct 0.5
cpu_rows warm 0.5
cpu_rows stream 0.8
if ((bare_cases)); then
    row "CPU s/min, bare client (reads, writes a file)" "${r[cpu_bare_client]}" \
        "${r[cpu_bare_parec_client]}" "${r[cpu_bare_client_ratio]}" "-"
fi
row "  server with only the tone" "${r[cpu_baseline_server]}" "-" - "-"
row "SIGKILL: audio left uncounted by the header, max ms" "${r[crash_uncounted_max]}" "-" - "ours<=100"
row "  median ms" "${r[crash_uncounted_med]}" "-" - "-"
row "  kills whose header counts more than the file holds" "${r[crash_overcounted]}" "-" - "ours<=0"
echo
echo "CPU: median over $cpu_pairs pairs of back-to-back windows of $cpu_seconds s (the mode's, parec's);"
echo "the ratio is the median of the per-pair ratios. parec: s16le 16 kHz mono, --latency-msec=20."
if ((bare_cases)); then
    echo "Bare client: bench/capture_floor, one main loop that reads the monitor as the file modes do"
    echo "and writes its first channel, header after each write: what no recorder of the file can skip."
fi
echo "Clicks: $clicks per pass, 10 ms at level 0.1; a hit is the first read holding half that level."
echo "The click targets take every click of the with-parec and the alone passes;"
echo "parec here: float32 48 kHz stereo, --latency-msec=20."
awk -v n="$kills" -v ms="${r[crash_recorded_min]}" 'BEGIN {
    printf "SIGKILL: %d kills 1-3 s into a direct-mode recording, tone playing; %.2f s on disk at least.\n", n, ms / 1000
}'
