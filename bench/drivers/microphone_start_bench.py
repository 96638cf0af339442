#!/usr/bin/env python3
"""How promptly a recording with --mic begins.

    bench/drivers/microphone_start_bench.py [RECORDER] [-- OPTION...]   # default: build-plain/marrowfen-audio
    SERVER=pipewire STARTS=20 bench/drivers/microphone_start_bench.py RECORDER -- --echo-cancel

On a private server (PulseAudio, or SERVER=pipewire a private PipeWire
stack) with a microphone made of a second null sink's monitor: STARTS
(default 20) warm runs with --mic, each `start` sent 0.8 s after WARM_READY,
timed to `Output file opened`; then five stream runs each without and with
--mic, timed from launch to `AudioRecorder capture started.` and to the
first bytes on stdout. OPTIONs are added to every --mic run. Prints figures;
passes or fails nothing.
"""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ARGS = sys.argv[1:]
EXTRA = ARGS[ARGS.index("--") + 1:] if "--" in ARGS else []
ARGS = ARGS[:ARGS.index("--")] if "--" in ARGS else ARGS
RECORDER = os.path.abspath(ARGS[0]) if ARGS else os.path.join(ROOT, "build-plain",
                                                               "marrowfen-audio")
os.environ.setdefault("MARROWFEN_BIN", RECORDER)
os.environ.setdefault("MARROWFEN_PULSE_SERVER_SCRIPT",
                      os.path.join(ROOT, "scripts", "pulse-server.sh"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from recorder_process import RecorderProcess  # noqa: E402
from test_real_server import Server  # noqa: E402


def main():
    pipewire = os.environ.get("SERVER", "pulseaudio") == "pipewire"
    starts = int(os.environ.get("STARTS", "20"))
    script = os.path.join(ROOT, "scripts", "pipewire-server.sh" if pipewire else "pulse-server.sh")
    server = Server(script, [] if pipewire else ["norewinds=1"])
    scratch = tempfile.mkdtemp(prefix="marrowfen-start-bench-")
    try:
        server.add_sink("micsink")
        server.pactl("load-module", "module-remap-source", "master=micsink.monitor",
                     "source_name=Mic", "source_properties=device.description=Mic")
        server.pactl("set-default-source", "Mic")
        time.sleep(0.5)
        opened = []
        for i in range(starts):
            out = os.path.join(scratch, "rec-%d.wav" % i)
            r = RecorderProcess([RECORDER, "--warm", "--mic", "--out", out, "--timeout", "30"]
                                + EXTRA, server.env)
            r.wait_line(lambda l: l == "WARM_READY\n", 15)
            time.sleep(0.8)
            began = time.monotonic()
            r.send("start\n")
            r.wait_line(lambda l: l.startswith("Output file opened"), 5)
            opened.append((time.monotonic() - began) * 1000)
            r.finish(b"stop\n")
        streams = {}
        for options in ([], ["--mic"] + EXTRA):
            runs = []
            for _ in range(5):
                began = time.monotonic()
                r = RecorderProcess([RECORDER, "--stream-pcm"] + options, server.env)
                r.wait_line(lambda l: l == "AudioRecorder capture started.\n", 10)
                started = time.monotonic()
                with r.cond:
                    r.cond.wait_for(lambda: len(r.out) > 0, 5)
                first = time.monotonic()
                r.finish(b"stop\n")
                runs.append(((started - began) * 1000, (first - began) * 1000))
            streams[" ".join(options) or "without --mic"] = runs
    finally:
        server.stop()
        os.system("rm -rf " + scratch)
    print("%s, warm --mic %s: start -> Output file opened, ms: %s (most %.1f)"
          % ("PipeWire" if pipewire else "PulseAudio", " ".join(EXTRA),
             " ".join("%.1f" % ms for ms in opened), max(opened)))
    for name, runs in streams.items():
        print("stream %s: launch -> capture started / first bytes, ms: %s"
              % (name, " ".join("%.0f/%.0f" % run for run in runs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
