#!/usr/bin/env python3
"""The recorder beside the tools a user would pick, on one private server.

    bench/drivers/contenders_bench.py [RECORDER]          # default: build-plain/marrowfen-audio
    SERVER=pipewire bench/drivers/contenders_bench.py ...

Starts a private PulseAudio server (or, with SERVER=pipewire, a private
PipeWire stack with pipewire-pulse), plays a 480 Hz tone at level 0.1 into
its null sink (pacat at the server's default latency, as a media player
would) and measures, in WINDOWS windows of SECONDS each (defaults 3 and 20),
one contender at a time, in rotating order (WINDOWS, WINDOW_SECONDS):

  ours, file      the recorder in direct mode (44.1 kHz mono WAV)
  parecord        44.1 kHz mono s16 WAV, the server's default fragments
  sox             44.1 kHz mono 16-bit WAV from the pulseaudio driver
  ffmpeg          44.1 kHz mono s16 WAV from its pulse input
  pw-record       44.1 kHz mono s16 WAV (PipeWire only)
  ours, stream    the recorder's 16 kHz PCM on stdout (to /dev/null)
  parec           16 kHz mono s16 to /dev/null, --latency-msec=20
  bare client     bench/capture_floor: the monitor as ours asks for it (the
                  sink's rate and channels, float32, ADJUST_LATENCY), its
                  first channel written as it comes; with the file mode's
                  100 ms fragments to a WAV file, and with the stream mode's
                  20 ms to /dev/null. What reading alone costs: the floor.

The bare client is the one built beside RECORDER (DIR/bench/capture_floor
for DIR/marrowfen-audio), or BARE_CLIENT; without it its rows are left out.

Per window: the client's CPU (every task's schedstat, scaled to seconds per
minute), the server's CPU in the same window less its CPU with the tone alone
(PulseAudio's process, or pipewire, wireplumber and pipewire-pulse), the
client's wake-ups (voluntary and involuntary context switches of all its
threads, per second) and its RSS at the window's end. The table gives the
median of each over the windows.

Then CLICKS clicks (default 20) through ours-stream and through parec with
--latency-msec=20, each alone: the time from writing a 10 ms click to a
10 ms pacat to the first stdout read holding half its level.

Then STARTS warm starts (default 10): a click written to the 10 ms player at
the moment "start" is written, and where it lies in the finalised file (ms
from its first sample), beside "start" to "Output file opened".

Every process it starts dies with it (PR_SET_PDEATHSIG), and the server goes
with it however it ends. Prints figures only; nothing passes or fails here.
"""

import array
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "probes"))
import capture_bench_probe as probe  # noqa: E402

MONITOR = probe.MONITOR


def bare_client(recorder):
    """bench/capture_floor built beside the recorder, or BARE_CLIENT; None if
    neither is there."""
    path = os.environ.get("BARE_CLIENT") or os.path.join(os.path.dirname(recorder), "bench",
                                                           "capture_floor")
    return os.path.abspath(path) if os.access(path, os.X_OK) else None


def contenders(recorder, bare, scratch, pipewire):
    wav = lambda name: os.path.join(scratch, f"{name}.wav")  # noqa: E731
    rows = [
        ("ours, file", [recorder, "--out", wav("ours"), "--timeout", "3600"], "signal"),
        ("parecord", ["parecord", f"--device={MONITOR}", "--rate=44100", "--channels=1",
                      "--format=s16le", "--file-format=wav", wav("parecord")], "signal"),
        ("sox", ["sox", "-q", "-t", "pulseaudio", MONITOR, "-r", "44100", "-c", "1", "-b", "16",
                 wav("sox")], "signal"),
        ("ffmpeg", ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "pulse", "-i", MONITOR,
                    "-ac", "1", "-ar", "44100", "-c:a", "pcm_s16le", "-y", wav("ffmpeg")],
         "signal"),
    ]
    if pipewire:
        rows.append(("pw-record", ["pw-record", "-P", "{ stream.capture.sink = true }",
                                   "--target", probe.SINK, "--rate", "44100", "--channels", "1",
                                   "--format", "s16", wav("pw-record")], "signal"))
    if bare:
        rows.append(("bare client, file fragments", [bare, wav("bare"), "100"], "signal"))
    rows += [
        ("ours, stream", [recorder, "--stream-pcm", "--timeout", "3600"], "stdin"),
        ("parec 16 kHz, 20 ms", probe.PAREC_16K, "signal"),
    ]
    if bare:
        rows.append(("bare client, stream fragments", [bare, "/dev/null", "20"], "signal"))
    return rows


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def window(name, cmd, ending, scratch, seconds, servers, idle_server):
    log = os.path.join(scratch, "client.log")
    stdin = subprocess.PIPE if ending == "stdin" else subprocess.DEVNULL
    proc = probe.spawn(cmd, log, stdin=stdin, stdout=subprocess.DEVNULL)
    time.sleep(1.0)  # start-up is not steady recording
    if proc.poll() is not None:
        with open(log, errors="replace") as f:
            raise probe.ProbeError(f"{name} exited early ({proc.returncode}): {f.read()[-500:]}")
    client, server = probe.CpuWindow([proc.pid]), probe.CpuWindow(servers)
    s0, t0 = switches(proc.pid), time.monotonic()
    client.start()
    server.start()
    time.sleep(seconds)
    client_cpu, _ = client.stop()
    server_cpu, _ = server.stop()
    wakeups = (switches(proc.pid) - s0) / (time.monotonic() - t0)
    rss = rss_mib(proc.pid)
    if ending == "stdin":
        probe.stop_recorder(proc)
    else:
        proc.terminate()
        probe.finish(proc)
    figures = (client_cpu, server_cpu - idle_server, wakeups, rss)
    print(f"  {name}: client {figures[0]:.3f} s/min, server {figures[1]:+.3f} s/min, "
          f"{figures[2]:.1f} wake-ups/s, {figures[3]:.1f} MiB", file=sys.stderr)
    time.sleep(0.3)
    return figures


def cpu_table(recorder, bare, scratch, pipewire, servers, windows, seconds):
    probe.start_player(scratch)
    time.sleep(2)
    idle = probe.CpuWindow(servers)
    idle.start()
    time.sleep(seconds)
    idle_server, _ = idle.stop()
    print(f"  server with the tone alone: {idle_server:.3f} s/min", file=sys.stderr)
    rows = contenders(recorder, bare, scratch, pipewire)
    results = {name: [] for name, _, _ in rows}
    for w in range(windows):
        for name, cmd, ending in rows[w % len(rows):] + rows[:w % len(rows)]:
            results[name].append(window(name, cmd, ending, scratch, seconds, servers,
                                        idle_server))
    probe.cleanup()
    return rows, results, idle_server


def clicks(recorder, scratch, count):
    ours = probe.click_pass(recorder, scratch, count, ("recorder",))["recorder"]
    parec = probe.click_pass(recorder, scratch, count, ("parec",))["parec"]
    return ours, parec


def starts(recorder, scratch, count):
    """Warm starts with a click written at the moment of 'start'."""
    player = probe.spawn(probe.CLICK_PLAYBACK, stdin=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    frame = array.array("f", [probe.CLICK_LEVEL, probe.CLICK_LEVEL]).tobytes()
    click = frame * 480 + bytes(len(frame)) * 2400
    positions, opened = [], []
    out = os.path.join(scratch, "start.wav")
    for i in range(count):
        if os.path.exists(out):
            os.unlink(out)
        proc = probe.spawn([recorder, "--warm", "--out", out, "--timeout", "60"],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        err = probe.Lines("recorder stderr", proc.stderr)
        probe.pump([err], probe.now() + 10, lambda: err.find("WARM_READY") is not None,
                   "WARM_READY")
        # Waiting for a while, as a warm recorder does, at varying phases.
        probe.pump([err], probe.now() + 1.5 + 0.037 * i)
        proc.stdin.write(b"start\n")
        proc.stdin.flush()
        player.stdin.write(click)
        player.stdin.flush()
        t0 = probe.now()
        probe.pump([err], t0 + 1.0)
        probe.stop_recorder(proc)
        line = err.find("Output file opened: ")
        opened.append((line - t0) * 1000 if line is not None else float("nan"))
        with open(out, "rb") as f:
            data = f.read()
        body = data.find(b"data") + 8
        samples = array.array("h")
        samples.frombytes(data[body:body + (len(data) - body) // 2 * 2])
        threshold = probe.RECORDER_THRESHOLD
        at = next((k for k, v in enumerate(samples) if abs(v) >= threshold), None)
        positions.append(at * 1000 / 44100 if at is not None else float("nan"))
        print(f"  start {i + 1}: click at {positions[-1]:.1f} ms, file opened after "
              f"{opened[-1]:.1f} ms", file=sys.stderr)
        time.sleep(0.2)
    player.stdin.close()
    probe.finish(player, grace=0)
    return positions, opened


def med(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def main():
    recorder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                               else os.path.join(ROOT, "build-plain", "marrowfen-audio"))
    pipewire = os.environ.get("SERVER", "pulseaudio") == "pipewire"
    windows = int(os.environ.get("WINDOWS", "3"))
    seconds = float(os.environ.get("WINDOW_SECONDS", "20"))
    click_count = int(os.environ.get("CLICKS", "20"))
    start_count = int(os.environ.get("STARTS", "10"))
    bare = bare_client(recorder)
    if bare is None:
        print("no bare client (cmake --build ... --target capture_floor, or BARE_CLIENT): "
              "its rows are left out", file=sys.stderr)
    scratch, server = probe.start_private_server("marrowfen-contenders-")
    servers = server.pids()
    try:
        version = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
        server_name = " ".join(line.split(":", 1)[1].strip() for line in version.splitlines()
                               if line.startswith(("Server Name", "Server Version")))
        print(f"Server: {server_name}; {windows} windows of {seconds:.0f} s", file=sys.stderr)
        rows, results, idle = cpu_table(recorder, bare, scratch, pipewire, servers, windows,
                                        seconds)
        ours_clicks, parec_clicks = clicks(recorder, scratch, click_count)
        probe.cleanup()
        positions, opened = starts(recorder, scratch, start_count)
    except probe.ProbeError as e:
        print(f"contenders_bench: {e}", file=sys.stderr)
        return 1
    finally:
        probe.cleanup()
        server.stop()
        subprocess.run(["rm", "-rf", scratch])

    print(f"{server_name}: medians of {windows} windows of {seconds:.0f} s "
          f"(server with the tone alone: {idle:.2f} s/min)")
    print()
    print("| | client s/min | server s/min | total | wake-ups/s | RSS MiB |")
    print("|---|---|---|---|---|---|")
    for name, _, _ in rows:
        figures = results[name]
        c, s, w, r = (med([f[i] for f in figures]) for i in range(4))
        print(f"| {name} | {c:.2f} | {s:.2f} | {c + s:.2f} | {w:.1f} | {r:.1f} |")
    print()
    print("| click to stdout | median ms | max ms |")
    print("|---|---|---|")
    print(f"| ours, stream | {med(ours_clicks):.1f} | {max(ours_clicks):.1f} |")
    print(f"| parec, 20 ms | {med(parec_clicks):.1f} | {max(parec_clicks):.1f} |")
    print()
    print(f"Warm start, {start_count} runs: a click written with 'start' lies at "
          f"{med(positions):.1f} ms (median; max {max(positions):.1f}) of the file; "
          f"'start' to 'Output file opened' {med(opened):.1f} ms (median; max {max(opened):.1f}).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
