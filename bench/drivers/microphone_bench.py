#!/usr/bin/env python3
"""What --mic costs, and how well it keeps the microphone on the output's
timeline over a long recording.

    bench/drivers/microphone_bench.py [RECORDER]                  # default: build-plain/marrowfen-audio
    bench/drivers/microphone_bench.py RECORDER --only cpu         # or --only alignment
    bench/drivers/microphone_bench.py RECORDER --seconds 120 --ppm 1000 --period 5
    SERVER=pipewire WINDOWS=3 WINDOW_SECONDS=20 bench/drivers/microphone_bench.py ... --only cpu

CPU: a private PulseAudio server (SERVER=pipewire: a private PipeWire stack)
with a 480 Hz tone at level 0.1 into its null sink and another into a second
null sink, whose monitor a remap source turns into a microphone. In WINDOWS
windows of WINDOW_SECONDS each (defaults 3 and 20), rotating the order, the
recorder in direct mode and in stream mode, each without and with --mic (and
direct mode with --mic --mix, and both modes with --mic --echo-cancel): the
client's CPU (every task's schedstat, in seconds per minute), the server's CPU less its CPU with the tones alone, the
client's wake-ups per second and its RSS, as contenders_bench.py takes them.
The table gives the medians, and each --mic row's client and server CPU as a
ratio to the same mode without it; an --echo-cancel row's client CPU less
--mic's alone, as a share of one core.

Alignment: two direct recordings side by side, each on a private PulseAudio
server of its own, of a microphone whose clock runs PPM (default 1000) fast
or slow against the system clock (a paced pipe source, tests/support/drifting_mic.py)
and the null sink's output, both clicked every PERIOD seconds (default 5) for
SECONDS (default 600). Each click's offset, microphone minus output, in ms, at
the start, at each minute, and at the end, and how far it moved from the
first. The first offset holds, besides the recorder's own error, the output
player's start-up after the microphone's first click (tens of ms; see
tests/support/drifting_mic.py), the same for the whole run: how far the offset moves
is the recorder's.

The servers, players and writers go with it however it ends (a recorder of
a bench killed outright stops at its time limit). Prints figures; passes or
fails nothing.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "probes"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import capture_bench_probe as probe  # noqa: E402
from contenders_bench import med, window  # noqa: E402
from drifting_mic import MicDriftRecording  # noqa: E402

MIC_SINK = "micsink"


def start_microphone(env):
    """A second null sink with its tone, and a remap source over its monitor
    as the default input."""
    def pactl(*args):
        subprocess.run(["pactl"] + list(args), env=env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL)

    pactl("load-module", "module-null-sink", "sink_name=" + MIC_SINK, "format=float32le",
          "rate=48000", "channels=2")
    pactl("load-module", "module-remap-source", "master=%s.monitor" % MIC_SINK,
          "source_name=bench_mic", "source_properties=device.description=BenchMic")
    pactl("set-default-source", "bench_mic")
    deadline = time.monotonic() + 5
    while subprocess.run(["pactl", "get-default-source"], env=env, capture_output=True,
                         text=True).stdout.strip() != "bench_mic":
        if time.monotonic() > deadline:
            raise probe.ProbeError("the remap source did not become the default input")
        time.sleep(0.01)
    tone = probe.spawn(probe.TONE, stdout=subprocess.PIPE)
    playback = [a if not a.startswith("--device=") else "--device=" + MIC_SINK
                for a in probe.PLAYBACK]
    probe.spawn(playback, stdin=tone.stdout, stderr=subprocess.DEVNULL)
    tone.stdout.close()


def rows(recorder, scratch):
    base = [recorder, "--out", os.path.join(scratch, "ours.wav"), "--timeout", "3600"]
    stream = [recorder, "--stream-pcm", "--timeout", "3600"]
    return [("file", base, "signal"), ("file --mic", base + ["--mic"], "signal"),
            ("file --mic --mix", base + ["--mic", "--mix"], "signal"),
            ("file --mic --echo-cancel", base + ["--mic", "--echo-cancel"], "signal"),
            ("stream", stream, "stdin"), ("stream --mic", stream + ["--mic"], "stdin"),
            ("stream --mic --echo-cancel", stream + ["--mic", "--echo-cancel"], "stdin")]


def cpu(recorder):
    pipewire = os.environ.get("SERVER", "pulseaudio") == "pipewire"
    windows = int(os.environ.get("WINDOWS", "3"))
    seconds = float(os.environ.get("WINDOW_SECONDS", "20"))
    scratch, server = probe.start_private_server("marrowfen-microphone-")
    servers = server.pids()
    try:
        probe.start_player(scratch)
        start_microphone(os.environ)
        time.sleep(2)
        idle = probe.CpuWindow(servers)
        idle.start()
        time.sleep(seconds)
        idle_server, _ = idle.stop()
        print(f"  server with the tones alone: {idle_server:.3f} s/min", file=sys.stderr)
        table = rows(recorder, scratch)
        results = {name: [] for name, _, _ in table}
        for w in range(windows):
            for name, cmd, ending in table[w % len(table):] + table[:w % len(table)]:
                results[name].append(window(name, cmd, ending, scratch, seconds, servers,
                                            idle_server))
    finally:
        probe.cleanup()
        server.stop()
        subprocess.run(["rm", "-rf", scratch])

    server_name = "PipeWire" if pipewire else "PulseAudio"
    print(f"{server_name}: medians of {windows} windows of {seconds:.0f} s "
          f"(server with the tones alone: {idle_server:.2f} s/min)")
    print()
    print("| capture | client s/min | server s/min | total | wake-ups/s | RSS MiB "
          "| client, server against no --mic |")
    print("|---|---|---|---|---|---|---|")
    medians = {}
    for name, _, _ in table:
        medians[name] = [med([f[i] for f in results[name]]) for i in range(4)]
        c, s, w, r = medians[name]
        against = ""
        if "--echo-cancel" in name:
            # Against --mic alone: what the canceller adds, in a core's share.
            plain = medians[name.replace(" --echo-cancel", "")]
            against = f"{(c - plain[0]) / 60 * 100:+.2f} % of a core against --mic"
        elif "--mic" in name:
            plain = medians[name.split(" ")[0]]
            against = f"x{c / plain[0]:.2f}, {s - plain[1]:+.2f} s/min" if plain[0] > 0 else ""
        print(f"| {name} | {c:.2f} | {s:.2f} | {c + s:.2f} | {w:.1f} | {r:.1f} | {against} |")
    print()


def alignment(recorder, seconds, ppm, period):
    script = os.path.join(ROOT, "scripts", "pulse-server.sh")
    print(f"Alignment: {seconds} s, clicks every {period:g} s, microphone at "
          f"{ppm:+g} and {-ppm:+g} ppm", file=sys.stderr)
    runs = [MicDriftRecording(recorder, script, p, seconds, period) for p in (ppm, -ppm)]
    print("| microphone clock | exit | clicks | start ms | at each minute, ms | end ms "
          "| most moved from start, ms | length s |")
    print("|---|---|---|---|---|---|---|---|")
    for run in runs:
        run.result()
        offsets = [(t, ms) for t, ms in run.pairs if ms is not None]
        missing = len(run.pairs) - len(offsets)
        if not offsets:
            print(f"| {run.ppm:+g} ppm | {run.status} | 0 of {len(run.pairs)} | | | | | |")
            continue
        first = offsets[0][1]
        minutes, next_minute = [], 60.0
        for t, ms in offsets:
            if t >= next_minute:
                minutes.append(f"{ms:.1f}")
                next_minute += 60.0
        moved = max(offsets, key=lambda p: abs(p[1] - first))
        clicks = f"{len(offsets)}" + (f" ({missing} unmatched)" if missing else "")
        print(f"| {run.ppm:+g} ppm | {run.status} | {clicks} | {first:.2f} | "
              f"{' '.join(minutes) or '-'} | {offsets[-1][1]:.2f} | "
              f"{moved[1] - first:+.2f} (at {moved[0]:.0f} s) | "
              f"{run.frames / 44100:.3f} |")
        spread = statistics.pstdev(ms for _, ms in offsets)
        print(f"  {run.ppm:+g} ppm: offsets " + " ".join(f"{ms:.1f}" for _, ms in offsets)
              + f" (spread {spread:.2f} ms)", file=sys.stderr)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recorder", nargs="?",
                        default=os.path.join(ROOT, "build-plain", "marrowfen-audio"))
    parser.add_argument("--only", choices=("cpu", "alignment"))
    parser.add_argument("--seconds", type=int, default=600, help="alignment run length")
    parser.add_argument("--ppm", type=float, default=1000.0)
    parser.add_argument("--period", type=float, default=5.0, help="seconds between clicks")
    args = parser.parse_args()
    recorder = os.path.abspath(args.recorder)
    try:
        if args.only in (None, "cpu"):
            cpu(recorder)
        if args.only in (None, "alignment"):
            alignment(recorder, args.seconds, args.ppm, args.period)
    except probe.ProbeError as e:
        print(f"microphone_bench: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
