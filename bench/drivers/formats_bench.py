"""File size an hour and recorder CPU of WAV, FLAC and Ogg Opus, mono and
with --mic, side by side: six recorders in direct mode on one private
PulseAudio server record the same speech (espeak-ng, looped; another
passage into the microphone) for the same time, so that they share one
machine's load.

  python3 bench/drivers/formats_bench.py BUILD/marrowfen-audio [SECONDS]

SECONDS defaults to 600. Sizes are scaled to an hour by the frames each file
holds; CPU is the recorder's user+system time over the recorded time.
"""
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from private_server import PULSE_SCRIPT, PrivateServer  # noqa: E402

SPEECH = ("A meeting is an hour or four. We went through the figures for the last quarter, "
          "agreed on the plan for the release, and left the question of the new office for "
          "next week. Please send your notes before Friday, and keep the recording for the "
          "minutes. ")
OTHER = ("I think the numbers look fine, but the second half of the list needs another look. "
         "Could we move the review to Thursday afternoon? ")
CASES = [("wav", ".wav", 44100), ("flac", ".flac", 44100), ("opus", ".opus", 48000)]


def speech(path, text, voice):
    subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", path, text * 4], check=True,
                   timeout=60)


def loop_player(env, path, device, until):
    def run():
        while time.monotonic() < until:
            command = ["paplay", path] + (["--device=" + device] if device else [])
            subprocess.run(command, env=env, timeout=600)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    server = PrivateServer(PULSE_SCRIPT, "marrowfen-formats-")
    work = tempfile.mkdtemp(prefix="marrowfen-formats-")
    try:
        env = server.env
        def pactl(*args):
            subprocess.run(["pactl"] + list(args), env=env, check=True, timeout=10,
                           stdout=subprocess.DEVNULL)
        pactl("load-module", "module-null-sink", "sink_name=micsink", "rate=48000", "channels=2")
        pactl("load-module", "module-remap-source", "master=micsink.monitor", "source_name=mic")
        pactl("set-default-source", "mic")
        talk, reply = os.path.join(work, "talk.wav"), os.path.join(work, "reply.wav")
        speech(talk, SPEECH, "en")
        speech(reply, OTHER, "en+f3")

        runs = []
        for name, ending, rate in CASES:
            for mic in (False, True):
                out = os.path.join(work, "%s%s%s" % (name, "-mic" if mic else "", ending))
                err = open(out + ".log", "w")
                command = [binary, "--out", out, "--timeout", str(seconds)]
                if mic:
                    command.append("--mic")
                runs.append((name, mic, rate, out, err,
                             subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=err)))
        until = time.monotonic() + seconds + 5
        players = [loop_player(env, talk, None, until), loop_player(env, reply, "micsink", until)]

        results = []
        for name, mic, rate, out, err, proc in runs:
            began = time.monotonic()
            _, status, usage = os.wait4(proc.pid, 0)
            stop_wait = time.monotonic() - began
            err.close()
            with open(out + ".log") as f:
                lines = f.readlines()
            frames = [int(l.split()[-1]) for l in lines if l.startswith("Recording stopped.")]
            recorded = frames[0] / rate if frames else 0
            size = os.path.getsize(out) if os.path.exists(out) else 0
            results.append((name, mic, status, recorded, size, usage.ru_utime + usage.ru_stime))
        for thread in players:
            thread.join(seconds + 60)

        wav_size = {m: s / r for n, m, _, r, s, _ in results if n == "wav" and r}
        wav_cpu = {m: c / r for n, m, _, r, _, c in results if n == "wav" and r}
        print("%-6s %-5s %9s %11s %9s %9s %9s" % ("format", "mic", "recorded", "MB an hour",
                                                  "x WAV", "CPU %", "x WAV"))
        for name, mic, status, recorded, size, cpu in results:
            if not recorded or status != 0:
                print("%-6s %-5s failed (status %d)" % (name, mic, status))
                continue
            per_hour = size / recorded * 3600 / 1e6
            print("%-6s %-5s %8.1fs %11.1f %9.2f %9.2f %9.2f" % (
                name, "yes" if mic else "no", recorded, per_hour,
                size / recorded / wav_size[mic], 100 * cpu / recorded,
                cpu / recorded / wav_cpu[mic]))
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
