#!/usr/bin/env python3
"""A long server outage during a recording: a private PulseAudio server
killed while two warm recorders record a tone from its null sink, and
started again OUTAGE seconds later. One recorder is stopped halfway through
the outage (how long its stop takes); the other records on through the
restart. Measured: the resident memory of both during the outage, and
whether the gap in the recording is silence of its length, with the tone
after it where the wall clock puts it.

    bench/drivers/outage_bench.py [RECORDER] [OUTAGE]

OUTAGE defaults to 600 seconds. Prints figures; passes or fails nothing.
"""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from private_server import PULSE_SCRIPT, PrivateServer  # noqa: E402
from recorder_process import RecorderProcess  # noqa: E402
from tone_recording import FILE_RATE, QUIET, int16_samples  # noqa: E402

RECORDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "marrowfen-audio")
OUTAGE = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def silences(samples, least):
    """Stretches of at least least quiet samples, as (start, length)."""
    found, start = [], None
    for i in range(len(samples) + 1):
        quiet = i < len(samples) and -QUIET < samples[i] < QUIET
        if quiet and start is None:
            start = i
        elif not quiet and start is not None:
            if i - start >= least:
                found.append((start, i - start))
            start = None
    return found


def main():
    server = PrivateServer(PULSE_SCRIPT, "marrowfen-outage-bench-")
    scratch, env = server.dir, server.env

    def play_tone():  # from the server itself, so that it has no holes
        subprocess.run(["pactl", "load-module", "module-sine", "sink=marrowfen_null",
                        "frequency=1000"], env=env, check=True, stdout=subprocess.DEVNULL,
                       timeout=10)

    recorders = []
    try:
        play_tone()
        for name in ("kept", "stopped"):
            r = RecorderProcess([RECORDER, "--warm", "--timeout", str(int(OUTAGE) + 600),
                                 "--out", os.path.join(scratch, name + ".wav")], env)
            r.wait_line(lambda l: l == "WARM_READY\n")
            r.send("start\n")
            r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
            r.began = time.monotonic()
            recorders.append(r)
        kept, stopped = recorders
        time.sleep(5)
        before = [rss_kib(r.proc.pid) for r in recorders]
        killed = time.monotonic()
        server.kill()
        most = list(before)
        stop_took = None
        while time.monotonic() - killed < OUTAGE:
            time.sleep(1)
            for i, r in enumerate(recorders):
                if r.proc.poll() is None:
                    most[i] = max(most[i], rss_kib(r.proc.pid))
            if stop_took is None and time.monotonic() - killed >= OUTAGE / 2:
                asked = time.monotonic()
                stopped.send("stop\n")
                status = stopped.finish(close_stdin=True, limit=30)
                stop_took = time.monotonic() - asked
        at_end = rss_kib(kept.proc.pid)
        server.restart()
        kept.wait_line(lambda l: l == "Capture resumed\n", 30)
        resumed = time.monotonic()
        play_tone()
        time.sleep(5)
        kept.send("stop\n")
        ended = time.monotonic()
        kept_status = kept.finish(close_stdin=True, limit=60)
        samples = int16_samples(os.path.join(scratch, "kept.wav"))
        gaps = silences(samples, FILE_RATE // 10)
        print("outage %.1f s (server killed to restarted and answering)" % (resumed - killed))
        print("kept recorder: RSS %d KiB before, at most %d KiB during the outage (%+.1f MB), "
              "%d KiB at its end; exit %d" % (before[0], most[0], (most[0] - before[0]) / 1024,
                                               at_end, kept_status))
        print("stopped recorder: RSS %d KiB before, at most %d KiB (%+.1f MB); the stop "
              "halfway through took %.3f s, exit %d" % (before[1], most[1],
                                                        (most[1] - before[1]) / 1024, stop_took,
                                                        status))
        print("kept recording: %.3f s for %.3f s of wall time; silences of 0.1 s or more: %s"
              % (len(samples) / FILE_RATE, ended - kept.began,
                 ["%.3f s at %.3f s" % (n / FILE_RATE, s / FILE_RATE) for s, n in gaps]))
        print("the server was killed at %.3f s of wall time, and answered again at %.3f s"
              % (killed - kept.began, resumed - kept.began))
        print("lines: %s" % [l.strip() for l in kept.lines if l.startswith(("Capture",
                                                                           "Stream stopped"))])
    finally:
        for r in recorders:
            r.kill()
        server.stop()


if __name__ == "__main__":
    main()
