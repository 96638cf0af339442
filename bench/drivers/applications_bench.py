#!/usr/bin/env python3
"""What capturing chosen applications costs, beside capturing the whole output.

    bench/drivers/applications_bench.py [RECORDER]        # default: build-plain/marrowfen-audio
    SERVER=pipewire bench/drivers/applications_bench.py ...

Starts a private PulseAudio server (or, with SERVER=pipewire, a private
PipeWire stack), plays three 480 Hz tones at level 0.1 as applications
"alpha", "beta" and "gamma" (pacat with its own client name), and measures in
WINDOWS windows of WINDOW_SECONDS each (defaults 3 and 20), in rotating
order, the recorder in direct mode capturing:

  whole output        the default output's monitor, as without options
  --app alpha         one application's stream
  --app x3            all three applications' streams, mixed

Each window's figures (client CPU, server CPU less its CPU with the tones
alone, wake-ups, RSS) are taken as contenders_bench.py takes them; the table
gives their medians. Prints figures only; nothing passes or fails here.
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "probes"))
import capture_bench_probe as probe  # noqa: E402
from contenders_bench import med, window  # noqa: E402

NAMES = ("alpha", "beta", "gamma")


def start_applications():
    for name in NAMES:
        tone = probe.spawn(probe.TONE, stdout=subprocess.PIPE)
        probe.spawn(probe.PLAYBACK + [f"--client-name={name}"], stdin=tone.stdout,
                    stderr=subprocess.DEVNULL)
        tone.stdout.close()


def rows(recorder, scratch):
    base = [recorder, "--out", os.path.join(scratch, "ours.wav"), "--timeout", "3600"]
    three = [arg for name in NAMES for arg in ("--app", name)]
    return [("whole output", base), ("--app alpha", base + ["--app", "alpha"]),
            ("--app x3", base + three)]


def main():
    recorder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                               else os.path.join(ROOT, "build-plain", "marrowfen-audio"))
    pipewire = os.environ.get("SERVER", "pulseaudio") == "pipewire"
    windows = int(os.environ.get("WINDOWS", "3"))
    seconds = float(os.environ.get("WINDOW_SECONDS", "20"))
    scratch, server = probe.start_private_server("marrowfen-applications-")
    servers = server.pids()
    try:
        start_applications()
        time.sleep(2)
        idle = probe.CpuWindow(servers)
        idle.start()
        time.sleep(seconds)
        idle_server, _ = idle.stop()
        table = rows(recorder, scratch)
        results = {name: [] for name, _ in table}
        for w in range(windows):
            for name, cmd in table[w % len(table):] + table[:w % len(table)]:
                results[name].append(window(name, cmd, "signal", scratch, seconds, servers,
                                            idle_server))
    except probe.ProbeError as e:
        print(f"applications_bench: {e}", file=sys.stderr)
        return 1
    finally:
        probe.cleanup()
        server.stop()
        subprocess.run(["rm", "-rf", scratch])

    print(f"medians of {windows} windows of {seconds:.0f} s "
          f"(server with the tones alone: {idle_server:.2f} s/min)")
    print()
    print("| capture | client s/min | server s/min | total | wake-ups/s | RSS MiB |")
    print("|---|---|---|---|---|---|")
    for name, _ in table:
        figures = results[name]
        c, s, w, r = (med([f[i] for f in figures]) for i in range(4))
        print(f"| {name} | {c:.2f} | {s:.2f} | {c + s:.2f} | {w:.1f} | {r:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
