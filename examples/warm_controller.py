#!/usr/bin/env python3
"""A warm-mode controller: the pattern a dictation app uses.

    warm_controller.py OUT.wav [SECONDS]

Spawns the recorder warm, so that capture is already running when the user
asks to record; sends "start", records SECONDS (default 2), sends "stop",
and checks the recording against the recorder's final line. Meanwhile it
reads the recorder's events (--events-fd) for a level meter and the
wall-clock time the first frame was captured. Exits 0 when the file holds
exactly what the recorder says it wrote.

The recorder is taken from $MARROWFEN_AUDIO, or "marrowfen-audio" on PATH.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time
import wave

RECORDER = os.environ.get("MARROWFEN_AUDIO", "marrowfen-audio")


def fail(message):
    print("warm_controller: " + message, file=sys.stderr)
    sys.exit(1)


def meter(dbfs):
    """A peak level as a bar: 20 steps from -60 dBFS to full scale."""
    steps = max(0, min(20, int((dbfs + 60) / 3)))
    return "%7.1f dBFS |%s%s|" % (dbfs, "#" * steps, " " * (20 - steps))


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: warm_controller.py OUT.wav [SECONDS]")
    out = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 2.0

    # The events come on a pipe of their own: the recorder inherits its
    # write end, this controller keeps the read end.
    events_read, events_write = os.pipe()
    # The time limit ends a recording that nobody stops; should this
    # controller die, the end of the recorder's stdin stops it as well.
    proc = subprocess.Popen([RECORDER, "--warm", "--out", out, "--timeout", "600",
                             "--events-fd", str(events_write)],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            pass_fds=(events_write,))
    os.close(events_write)  # else the pipe never reaches end of file

    # Events are read on a thread of their own too, as steadily as stderr.
    # Unknown events and fields are ignored: new ones appear over time.
    seen = {}

    def read_events():
        last_meter = 0.0
        with os.fdopen(events_read, "r") as events:
            for line in events:
                event = json.loads(line)
                seen[event["event"]] = event
                if event["event"] == "started":
                    print("first frame captured at %s (UTC)" % event["wall_clock"])
                elif event["event"] == "level" and event["t"] - last_meter >= 0.5:
                    last_meter = event["t"]
                    print("level " + "  ".join(meter(dbfs) for dbfs in event["peak_dbfs"]))
                elif event["event"] not in ("level", "started"):
                    print("event: " + line.rstrip("\n"))

    events_reader = threading.Thread(target=read_events, daemon=True)
    events_reader.start()

    # stderr is read on a thread of its own, for the whole run: a pipe that
    # nobody reads fills up, and the recorder's lines would be lost.
    lines = queue.Queue()

    def read_stderr():
        for line in proc.stderr:
            lines.put(line.rstrip("\n"))
        lines.put(None)  # end of stderr: the recorder has exited

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()

    def wait_for(predicate, limit):
        """Returns the first line that satisfies predicate; every wait has a
        bound, so a recorder that never says it cannot hang the app."""
        deadline = time.monotonic() + limit
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                proc.kill()
                fail("gave up waiting for the recorder")
            if line is None:
                fail("the recorder exited with status %s" % proc.wait())
            print("recorder: " + line)
            if line.startswith("Error: "):
                # Capture could not start (no sound server, no output
                # device); the recorder exits with status 1.
                fail("the recorder could not start: " + line[len("Error: "):])
            if predicate(line):
                return line

    try:
        # Commands are read only from WARM_READY on; set-up may take a moment
        # on a busy machine.
        wait_for(lambda l: l == "WARM_READY", 15)

        proc.stdin.write("start\n")
        proc.stdin.flush()
        wait_for(lambda l: l == "AudioRecorder capture started.", 5)
        time.sleep(seconds)

        proc.stdin.write("stop\n")
        proc.stdin.flush()
        # The last line of every stopped run carries the number of frames
        # recorded since "start" (44.1 kHz frames in a file).
        final = wait_for(lambda l: l.startswith("Recording stopped. Total frames: "), 15)
        status = proc.wait(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if status != 0:
        fail("exit status %d" % status)

    frames = int(final.rsplit(" ", 1)[1])
    events_reader.join(5)
    if seen.get("stopped", {}).get("frames") != frames:
        fail("the stopped event says %r, the final line %d" % (seen.get("stopped"), frames))
    if frames == 0:
        # Stopped before the first block: no file was written, and whatever
        # lay at the path (an older recording) is still there.
        fail("nothing was recorded")
    with wave.open(out) as w:
        form = (w.getnchannels(), w.getsampwidth(), w.getframerate())
        if form != (1, 2, 44100):
            fail("unexpected format %r" % (form,))
        if w.getnframes() != frames:
            fail("the file holds %d frames, the recorder said %d" % (w.getnframes(), frames))
    print("recorded %.2f s into %s" % (frames / 44100, out))


if __name__ == "__main__":
    main()
