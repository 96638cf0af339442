#!/usr/bin/env python3
"""A recorder paused outright (SIGSTOP, as a swapped-out machine would) in
the middle of a warm recording, on a private PulseAudio server and a private
PipeWire stack: how long the recording comes out against the wall time, and
what the recorder says it lost.

    bench/drivers/stall_bench.py [RECORDER] [SECONDS]

SECONDS (default 15) is the pause. Prints figures; passes or fails nothing.
"""
import os
import signal
import subprocess
import sys
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from private_server import PIPEWIRE_SCRIPT, PULSE_SCRIPT, PrivateServer  # noqa: E402
from recorder_process import RecorderProcess  # noqa: E402

RECORDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "marrowfen-audio")
PAUSE = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0


def main():
    for name, script in (("PulseAudio", PULSE_SCRIPT), ("PipeWire", PIPEWIRE_SCRIPT)):
        server = PrivateServer(script, "marrowfen-stall-bench-")
        scratch = server.dir
        env = server.env
        r = None
        try:
            out = os.path.join(scratch, "rec.wav")
            r = RecorderProcess([RECORDER, "--warm", "--out", out], env)
            r.wait_line(lambda l: l == "WARM_READY\n")
            r.send("start\n")
            r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
            began = time.monotonic()
            time.sleep(1)
            r.proc.send_signal(signal.SIGSTOP)
            time.sleep(PAUSE)
            r.proc.send_signal(signal.SIGCONT)
            time.sleep(2)
            r.send("stop\n")
            stopped = time.monotonic()
            r.finish(close_stdin=True, limit=30)
            with wave.open(out) as w:
                recorded = w.getnframes() / w.getframerate()
            said = [l.strip() for l in r.lines if l.startswith("Capture")]
            print("%-10s wall %.2f s, recorded %.2f s; %s" % (name, stopped - began, recorded,
                                                            said or "nothing reported"))
        finally:
            if r:
                r.proc.send_signal(signal.SIGCONT)
                r.kill()
            server.stop()


if __name__ == "__main__":
    main()
