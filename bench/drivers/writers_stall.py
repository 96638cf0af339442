#!/usr/bin/env python3
"""How a recorder binary copes with a controller that does not read its pipes.

    bench/drivers/writers_stall.py BINARY [BINARY...]

Each BINARY is a driver on the scripted capture backend (such as
build/tests/marrowfen-audio-scripted); it is fed stereo 48 kHz blocks of 1024
frames in real time. Scenarios:

  stdout_stalled   stream mode; stdout kept open but never read; "stop" after
                   3 s (the 64 KiB pipe is full after 2 s)
  stdout_closed    stream mode; the reader closes stdout after 0.5 s
  stderr_late      stream mode; 5000 unknown commands on stdin (each echoed on
                   stderr), stderr read only from the "stop" on
  warm_sigterm     warm mode; 3000 unknown commands, then "start"; SIGTERM after
                   3 s; stderr read only 3 s after the SIGTERM

For each: exit status, time from the stop (command, SIGTERM or close) to the
exit, the stderr lines that matter, and the WAV left behind. Every process is
killed after 10 s and waited for.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

FEED = "feed=48000:2:1024:0.1;interval_us=21333"
KEY_WORDS = ("dropped", "Recording stopped", "Received SIGTERM", "Stopping")


def drain(stream, sink):
    while True:
        try:
            chunk = stream.read(65536)
        except (OSError, ValueError):
            break
        if not chunk:
            break
        sink.append(chunk)


def run(binary, scenario, wav_path):
    if os.path.exists(wav_path):
        os.unlink(wav_path)
    mode = "--warm" if scenario == "warm_sigterm" else "--stream-pcm"
    env = dict(os.environ, MARROWFEN_SCRIPT=FEED)
    proc = subprocess.Popen([binary, mode, "--out", wav_path], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err, out, threads = [], [], []

    def start(target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        threads.append(thread)

    def send(data):
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
        except OSError:
            pass

    late_stderr = scenario in ("stderr_late", "warm_sigterm")
    start(drain, proc.stdout if late_stderr else proc.stderr, out if late_stderr else err)
    time.sleep(0.5)
    if scenario == "stdout_stalled":
        time.sleep(2.5)
    elif scenario == "stderr_late":
        start(send, b"".join(b"x" * 60 + b"\n" for _ in range(5000)))
        time.sleep(3)
    elif scenario == "warm_sigterm":
        start(send, b"".join(b"x" * 60 + b"\n" for _ in range(3000)) + b"start\n")
        time.sleep(3)

    begun = time.monotonic()
    exited = {}

    def waiter():
        proc.wait()
        exited["at"] = time.monotonic()

    start(waiter)
    if scenario == "stdout_closed":
        proc.stdout.close()
    elif scenario == "warm_sigterm":
        proc.send_signal(signal.SIGTERM)
    else:
        start(send, b"stop\n")
    if scenario == "stderr_late":
        start(drain, proc.stderr, err)
    elif scenario == "warm_sigterm":
        time.sleep(3)
        start(drain, proc.stderr, err)

    try:
        status = proc.wait(timeout=10)
        took = "%.3f s" % (exited.get("at", time.monotonic()) - begun)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
        took = "no exit in 10 s (killed)"
    for thread in threads:
        thread.join(timeout=2)
    lines = b"".join(err).decode(errors="replace").splitlines()
    key = [line for line in lines if any(word in line for word in KEY_WORDS)]
    audio = "no file"
    if os.path.exists(wav_path):
        try:
            with wave.open(wav_path) as w:
                audio = "%.2f s, %d-bit" % (w.getnframes() / w.getframerate(), 8 * w.getsampwidth())
        except (wave.Error, EOFError) as error:
            audio = "unreadable (%s)" % error
    return status, took, len(lines), key[-4:], audio


def main():
    binaries = sys.argv[1:]
    if not binaries:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as directory:
        wav_path = os.path.join(directory, "out.wav")
        for scenario in ("stdout_stalled", "stdout_closed", "stderr_late", "warm_sigterm"):
            for binary in binaries:
                status, took, count, key, audio = run(binary, scenario, wav_path)
                print(f"{scenario:15} {os.path.basename(binary)}: exit {status}, stop to exit {took},"
                      f" {count} stderr lines, wav: {audio if scenario == 'warm_sigterm' else '-'}")
                for line in key:
                    print(f"{'':17}{line}")
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
