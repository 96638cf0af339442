#!/usr/bin/env python3
"""How fast the recorder follows a change of the default sink, on a private
PulseAudio server and a private PipeWire stack.

    bench/drivers/follow_bench.py [RECORDER] [SWITCHES]

The recorder streams PCM (--stream-pcm) while the default sink is switched
SWITCHES times (default 10) between two null sinks. Before each switch a
player plays 0.1 on the current sink and another 0.2 on the other one; the
server moves the first player along with the default, so after the switch
the new sink plays 0.2 or 0.3 and the old one nothing. For each switch the
figure is the time from just before `pactl set-default-sink` to the arrival
on stdout of the first sample of the new sink's level; it includes the
stream's own delivery delay, shown apart as the click-to-stdout figure of
capture_bench.sh. Prints medians; passes or fails nothing.
"""
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from private_server import PIPEWIRE_SCRIPT, PULSE_SCRIPT, PrivateServer  # noqa: E402

RECORDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "marrowfen-audio")
SWITCHES = int(sys.argv[2]) if len(sys.argv) > 2 else 10
# The recorder's 16 kHz values of the played levels.
VALUE = {0.1: 16383, 0.2: 30145, 0.3: 31128}


class Server(PrivateServer):
    def __init__(self, script):
        super().__init__(script, "marrowfen-follow-bench-")

    def play(self, level, sink):
        path = os.path.join(self.dir, "level-%g.raw" % level)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(struct.pack("<ff", level, level) * 48000 * 30)
        return subprocess.Popen(["paplay", "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=2", "--device=" + sink, path], env=self.env)


class Reader:
    """Collects the recorder's stdout with the arrival time of each chunk."""

    def __init__(self, pipe):
        self.samples = []
        self.arrivals = []  # (index of the chunk's first sample, time)
        self.lock = threading.Lock()
        self.rest = b""
        self.thread = threading.Thread(target=self.run, args=(pipe,), daemon=True)
        self.thread.start()

    def run(self, pipe):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                return
            t = time.monotonic()
            data = self.rest + chunk
            whole = len(data) // 2 * 2
            self.rest = data[whole:]
            with self.lock:
                self.arrivals.append((len(self.samples), t))
                self.samples.extend(struct.unpack("<%dh" % (whole // 2), data[:whole]))

    def count(self):
        with self.lock:
            return len(self.samples)

    def first_after(self, start, values, limit):
        """Arrival time of the first sample from start on whose value is in
        values, waiting up to limit seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                for i in range(start, len(self.samples)):
                    if self.samples[i] in values:
                        return max(t for first, t in self.arrivals if first <= i)
            time.sleep(0.005)
        return None


def measure(script):
    server = Server(script)
    players = []
    recorder = None
    try:
        server.pactl("load-module", "module-null-sink", "sink_name=second", "format=float32le",
                     "rate=48000", "channels=2", *(["norewinds=1"] if "pulse" in script else []))
        sinks = ["marrowfen_null", "second"]
        recorder = subprocess.Popen([RECORDER, "--stream-pcm"], env=server.env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        reader = Reader(recorder.stdout)
        delays = []
        for n in range(SWITCHES):
            old, new = sinks[n % 2], sinks[(n + 1) % 2]
            for p in players:
                p.kill()
                p.wait()
            players = [server.play(0.1, old), server.play(0.2, new)]
            time.sleep(0.6)
            start = reader.count()
            asked = time.monotonic()
            server.pactl("set-default-sink", new)
            arrived = reader.first_after(start, {VALUE[0.2], VALUE[0.3]}, 3)
            if arrived is None:
                raise RuntimeError("the new sink never showed up in the stream")
            delays.append((arrived - asked) * 1000)
        return delays
    finally:
        for p in players:
            p.kill()
            p.wait()
        if recorder:
            recorder.kill()
            recorder.wait()
        server.stop()


def main():
    for name, script in (("PulseAudio", PULSE_SCRIPT), ("PipeWire", PIPEWIRE_SCRIPT)):
        delays = measure(script)
        print("%-10s set-default-sink to the new sink's first sample on stdout: median %.1f ms,"
              " min %.1f, max %.1f (%d switches)" % (name, statistics.median(delays),
                                                     min(delays), max(delays), len(delays)))
        print("           each: " + " ".join("%.1f" % d for d in delays))


if __name__ == "__main__":
    main()
