#!/usr/bin/env python3
"""How fast --echo-cancel takes the far side out of the microphone, and what
it leaves of the user while both talk.

    bench/drivers/echo_cancel_bench.py [RECORDER]          # default: build-plain/marrowfen-audio
    SERVER=pipewire ECHO_SECONDS=20 bench/drivers/echo_cancel_bench.py RECORDER

On a private server (PulseAudio, or SERVER=pipewire a private PipeWire
stack) the room of tests/e2e/test_echo_cancel.py: a microphone made of a
second null sink's monitor, the output looped back into it 40 ms late and
6 dB down. The far side (speech-like noise) plays from the start; the user
(a 330 Hz tone) joins in the second half. The same room is recorded with and
without --echo-cancel; for each half second, the microphone's channel in
both (the tone taken out by its projection) and the reduction, then the
user's tone in the second half with and without, and the line the stop
gave. Prints figures; passes or fails nothing.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RECORDER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(
    ROOT, "build-plain", "marrowfen-audio")
os.environ.setdefault("MARROWFEN_BIN", RECORDER)
os.environ.setdefault("MARROWFEN_PULSE_SERVER_SCRIPT",
                      os.path.join(ROOT, "scripts", "pulse-server.sh"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from drifting_mic import stereo_int16  # noqa: E402
from recorder_process import RecorderProcess  # noqa: E402
from test_echo_cancel import (FILE_RATE, far_end, near_end, tone_and_rest_db,  # noqa: E402
                              write_raw)
from test_real_server import Server  # noqa: E402

SECONDS = float(os.environ.get("ECHO_SECONDS", "20"))
STEP = 0.5


def room(server):
    server.add_sink("micsink")
    server.pactl("load-module", "module-remap-source", "master=micsink.monitor",
                 "source_name=RoomMic", "source_properties=device.description=RoomMic")
    server.pactl("set-default-source", "RoomMic")
    server.pactl("load-module", "module-loopback", "source=marrowfen_null.monitor",
                 "sink=micsink", "latency_msec=40")
    time.sleep(1)
    for line in server.pactl("list", "short", "sink-inputs").splitlines():
        server.pactl("set-sink-input-volume", line.split("\t")[0], "-6dB")


def record(server, scratch, cancel, far, near):
    wav = os.path.join(scratch, "rec.wav")
    args = [RECORDER, "--out", wav, "--gain", "1", "--mic", "--timeout", str(int(SECONDS + 2))]
    r = RecorderProcess(args + (["--echo-cancel"] if cancel else []), server.env)
    try:
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        play = ["paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2"]
        players = [subprocess.Popen(play + [far], env=server.env)]
        time.sleep(SECONDS / 2)
        players.append(subprocess.Popen(play + ["--device=micsink", near], env=server.env))
        for p in players:
            p.wait(SECONDS + 10)
        r.finish(limit=SECONDS + 15)
    finally:
        r.kill()
    output, mic = stereo_int16(wav)
    first = next(n for n, v in enumerate(output) if abs(v) > 300)
    told = [l.strip() for l in r.lines if l.startswith("Echo reduction: ")]
    return [v / 32768.0 for v in mic[first:]], told


def main():
    pipewire = os.environ.get("SERVER", "pulseaudio") == "pipewire"
    script = os.path.join(ROOT, "scripts", "pipewire-server.sh" if pipewire else "pulse-server.sh")
    server = Server(script, [] if pipewire else ["norewinds=1"])
    scratch = tempfile.mkdtemp(prefix="marrowfen-echo-bench-")
    try:
        room(server)
        far, near = os.path.join(scratch, "far.raw"), os.path.join(scratch, "near.raw")
        write_raw(far, far_end(SECONDS))
        write_raw(near, near_end(SECONDS / 2))
        plain, _ = record(server, scratch, False, far, near)
        cancelled, told = record(server, scratch, True, far, near)
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", scratch])
    print("%s, %.0f s: the far side from 0 s, the user too from %.0f s; %s"
          % ("PipeWire" if pipewire else "PulseAudio", SECONDS, SECONDS / 2,
             told[0] if told else "no reduction line"))
    print()
    print("| from s | microphone without, dB | with, dB | reduction, dB |")
    print("|---|---|---|---|")
    n = int(STEP * FILE_RATE)
    for k in range(int((SECONDS - STEP) / STEP)):
        a, b = plain[k * n:(k + 1) * n], cancelled[k * n:(k + 1) * n]
        if len(a) < n or len(b) < n:
            break
        _, before = tone_and_rest_db(a, FILE_RATE)
        _, after = tone_and_rest_db(b, FILE_RATE)
        print("| %.1f | %.1f | %.1f | %.1f |" % (k * STEP, before, after, before - after))
    half = int(SECONDS / 2 * FILE_RATE) + int(FILE_RATE)
    tone_before, _ = tone_and_rest_db(plain[half:half + 4 * FILE_RATE], FILE_RATE)
    tone_after, _ = tone_and_rest_db(cancelled[half:half + 4 * FILE_RATE], FILE_RATE)
    print()
    print("The user's tone in double talk (4 s from %.0f s): %.1f dB without, %.1f dB with: "
          "%.1f dB lost" % (SECONDS / 2 + 1, tone_before, tone_after, tone_before - tone_after))
    return 0


if __name__ == "__main__":
    sys.exit(main())
