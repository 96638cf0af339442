#!/usr/bin/env python3
"""What --events-fd costs, and when the file opens after "start".

    bench/drivers/events_bench.py [RECORDER]          # default: build-plain/marrowfen-audio
    SERVER=pipewire WINDOWS=3 WINDOW_SECONDS=20 bench/drivers/events_bench.py ...

CPU: a private PulseAudio server (SERVER=pipewire: a private PipeWire stack)
with a tone at level 0.1 into its null sink. In WINDOWS windows of
WINDOW_SECONDS each (defaults 3 and 20), alternating which goes first, a
direct-mode file recording without and with --events-fd (its events read
by this script, as a controller would), one after the other: the
recorder's CPU seconds per minute of recording (every thread's schedstat),
and the ratio of the medians.

File opening: ROUNDS (default 5) warm recordings without and with --mic
(a remap source over a second null sink's monitor): the time from writing
"start" to reading "Output file opened", in ms.

The server and players go with it however it ends. Prints figures; passes or
fails nothing.
"""
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("MARROWFEN_BIN", "")
os.environ.setdefault("MARROWFEN_PULSE_SERVER_SCRIPT", "")
from recorder_process import RecorderProcess  # noqa: E402
from test_real_server import Server  # noqa: E402

def cpu_seconds(pid):
    """The time every thread of the process has run, from schedstat (in ns,
    where /proc's ticks are 10 ms)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total / 1e9


def recording_cpu(recorder, server, seconds, events):
    args = [recorder, "--out", os.path.join(server.dir, "bench.wav"),
            "--timeout", str(int(seconds) + 2)]
    fds = ()
    reader = None
    if events:
        read_end, write_end = os.pipe()
        args += ["--events-fd", str(write_end)]
        fds = (write_end,)
        reader = threading.Thread(target=lambda: os.fdopen(read_end, "rb").read(), daemon=True)
    r = RecorderProcess(args, server.env, pass_fds=fds)
    if events:
        os.close(write_end)
        reader.start()
    r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
    start = cpu_seconds(r.proc.pid)
    time.sleep(seconds)
    used = cpu_seconds(r.proc.pid) - start
    r.finish(close_stdin=False, limit=30)
    return used * 60 / seconds


def file_open_ms(recorder, server, mic):
    args = [recorder, "--out", os.path.join(server.dir, "open.wav"), "--warm"]
    if mic:
        args.append("--mic")
    r = RecorderProcess(args, server.env)
    r.wait_line(lambda l: l == "WARM_READY\n")
    time.sleep(0.5)
    began = time.monotonic()
    r.send("start\n")
    r.wait_line(lambda l: l.startswith("Output file opened"))
    took = (time.monotonic() - began) * 1000
    r.send("stop\n")
    r.finish(close_stdin=True)
    return took


def main():
    recorder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-plain",
                                                                  "marrowfen-audio")
    pipewire = os.environ.get("SERVER") == "pipewire"
    script = os.path.join(ROOT, "scripts", "pipewire-server.sh" if pipewire else "pulse-server.sh")
    windows = int(os.environ.get("WINDOWS", "3"))
    seconds = float(os.environ.get("WINDOW_SECONDS", "20"))
    rounds = int(os.environ.get("ROUNDS", "5"))
    server = Server(script, [] if pipewire else ["norewinds=1"])
    players = []
    try:
        players.append(server.play_level(0.1, 0.1, 3600))
        cpu = {False: [], True: []}
        for w in range(windows):
            for events in ((False, True) if w % 2 == 0 else (True, False)):
                cpu[events].append(recording_cpu(recorder, server, seconds, events))
        base, with_events = statistics.median(cpu[False]), statistics.median(cpu[True])
        print("server: %s; %d windows of %g s" % ("pipewire" if pipewire else "pulseaudio",
                                                   windows, seconds))
        print("CPU s/min without --events-fd: %s; median %.3f" %
              (" ".join("%.3f" % c for c in cpu[False]), base))
        print("CPU s/min with --events-fd:    %s; median %.3f" %
              (" ".join("%.3f" % c for c in cpu[True]), with_events))
        print("ratio of the medians: %.3f" % (with_events / base))

        server.add_sink("micsink")
        server.pactl("load-module", "module-remap-source", "master=micsink.monitor",
                     "source_name=mic", "source_properties=device.description=mic")
        server.pactl("set-default-source", "mic")
        players.append(server.play_level(0.1, 0.1, 3600, device="micsink"))
        for mic in (False, True):
            opened = [file_open_ms(recorder, server, mic) for _ in range(rounds)]
            print("file opened after start%s: %s ms" % (" with --mic" if mic else "",
                                                        " ".join("%.0f" % t for t in opened)))
    finally:
        for p in players:
            p.kill()
            p.wait()
        server.stop()


if __name__ == "__main__":
    main()
