#!/usr/bin/env python3
"""A device picker: what a meeting app shows before it records.

    device_picker.py OUT.wav [SECONDS]

Asks the recorder for its devices (--list-devices), shows the outputs and
inputs as a picker ("Speaker: ...", "Microphone: ...", the default marked,
the applications playing on each output), lets the user choose when run at
a terminal (Enter keeps the default), and records SECONDS (default 2) of the
chosen output, with the chosen microphone beside it, by their ids
(--device, --mic-device). Exits 0 when the file holds what the recorder
says it wrote.

The recorder is taken from $MARROWFEN_AUDIO, or "marrowfen-audio" on PATH.
"""
import json
import os
import subprocess
import sys
import wave

RECORDER = os.environ.get("MARROWFEN_AUDIO", "marrowfen-audio")
FINAL = "Recording stopped. Total frames: "


def fail(message):
    print("device_picker: " + message, file=sys.stderr)
    sys.exit(1)


def list_devices():
    """The recorder's listing, or the reason there is none."""
    try:
        done = subprocess.run([RECORDER, "--list-devices"], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        fail("the recorder did not list its devices")
    if done.returncode != 0:
        # One "Error: ..." line says why (no sound server, say).
        fail("no devices: " + (done.stderr.strip() or "exit status %d" % done.returncode))
    return json.loads(done.stdout)


def pick(kind, devices, playing):
    """Shows devices, numbered, and returns the chosen one (None: none)."""
    if not devices:
        print("%s: none" % kind)
        return None
    default = next((d for d in devices if d["default"]), devices[0])
    for number, device in enumerate(devices, 1):
        mark = " (default)" if device is default else ""
        apps = ", ".join(a["name"] or a["binary"] or "?" for a in playing.get(device["id"], []))
        print("  %d. %s: %s%s%s" % (number, kind, device["description"] or device["id"], mark,
                                    "  [playing: %s]" % apps if apps else ""))
    if not sys.stdin.isatty():
        return default
    answer = input("%s [%d]: " % (kind, devices.index(default) + 1)).strip()
    if not answer:
        return default
    if not answer.isdigit() or not 1 <= int(answer) <= len(devices):
        fail("no %s numbered %s" % (kind.lower(), answer))
    return devices[int(answer) - 1]


def record(out, seconds, speaker, microphone):
    """Records the devices chosen; returns the frames the file holds."""
    # Ids, never descriptions: two devices may share a description. Each id
    # is an argument of its own, so no id can be read as something else.
    command = [RECORDER, "--out", out, "--timeout", seconds, "--device", speaker["id"]]
    if microphone is not None:
        command += ["--mic-device", microphone["id"]]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=float(seconds) + 30)
    lines = proc.stderr.splitlines()
    if proc.returncode != 0:
        # A device unplugged since the listing: "Error: No output device ...".
        fail("the recorder could not record: %s" % (lines[-1] if lines else proc.returncode))
    if not lines or not lines[-1].startswith(FINAL):
        fail("no final line: %r" % lines[-3:])
    frames = int(lines[-1][len(FINAL):])
    with wave.open(out) as w:
        if w.getnframes() != frames:
            fail("the file holds %d frames, the recorder said %d" % (w.getnframes(), frames))
        return frames, w.getnchannels()


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: device_picker.py OUT.wav [SECONDS]")
    out = os.path.abspath(sys.argv[1])
    seconds = sys.argv[2] if len(sys.argv) == 3 else "2"

    listing = list_devices()
    playing = {}
    for app in listing["applications"]:
        playing.setdefault(app["output"], []).append(app)
    speaker = pick("Speaker", listing["outputs"], playing)
    microphone = pick("Microphone", listing["inputs"], {})
    if speaker is None:
        fail("there is no output to record")
    frames, channels = record(out, seconds, speaker, microphone)
    print("recorded %d frames (%d channel%s) from %s%s" % (
        frames, channels, "" if channels == 1 else "s", speaker["description"],
        " and %s" % microphone["description"] if microphone else ""))


if __name__ == "__main__":
    main()
