"""End-to-end tests of --echo-cancel: the shipped marrowfen-audio on private
sound servers, with a room made of modules. The microphone is a remap
source over a second null sink's monitor ("micsink"); the echo is a
module-loopback from the output's monitor into micsink, about 40 ms late and
6 dB down; the user is a tone played into micsink. The far side is
speech-like noise (low-passed, in syllables) played into the output.

Each case records the same room twice, with and without --echo-cancel, and
compares the microphone's channel over the last 4 s of 8.
Each test has a hard timeout and stops every process it started.
"""
import array
import math
import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from drifting_mic import stereo_int16  # noqa: E402
from test_microphone import MicrophoneTests  # noqa: E402
from test_real_server import PIPEWIRE_SCRIPT, PULSE_SCRIPT, ServerFixture  # noqa: E402

FILE_RATE = 44100
PLAYED = 8.0
TONE_HZ = 330.0
REDUCTION = "Echo reduction: "


def write_raw(path, samples):
    """Mono float samples as 48 kHz stereo float32le, for paplay."""
    x = array.array("f")
    for v in samples:
        x.extend((v, v))
    if sys.byteorder != "little":
        x.byteswap()
    with open(path, "wb") as f:
        x.tofile(f)


def far_end(seconds):
    rng = random.Random(5)
    smoothed, out = 0.0, []
    for i in range(int(48000 * seconds)):
        smoothed = 0.6 * smoothed + 0.4 * rng.gauss(0.0, 0.1)
        out.append(smoothed if (i / 48000.0) % 0.4 < 0.3 else 0.0)
    return out


def near_end(seconds):
    return [0.06 * math.sin(2 * math.pi * TONE_HZ * i / 48000.0)
            for i in range(int(48000 * seconds))]


def power_db(samples):
    return 10 * math.log10(sum(v * v for v in samples) / len(samples) + 1e-9)


def tone_and_rest_db(samples, rate):
    """The tone's power and what is left beside it, in dB: the tone by its
    projection on TONE_HZ, in phase and in quadrature."""
    w = 2 * math.pi * TONE_HZ / rate
    i = sum(v * math.sin(w * n) for n, v in enumerate(samples))
    q = sum(v * math.cos(w * n) for n, v in enumerate(samples))
    amplitude = 2 * math.hypot(i, q) / len(samples)
    tone = amplitude * amplitude / 2
    total = sum(v * v for v in samples) / len(samples)
    return 10 * math.log10(tone + 1e-9), 10 * math.log10(max(total - tone, 0) + 1e-9)


class EchoCancelTests(ServerFixture):
    """The microphone tests' servers and recorders, not their tests."""
    SCRIPT = None
    SINK_ARGS = []
    setUp = MicrophoneTests.setUp
    add_mic = MicrophoneTests.add_mic
    set_default_source = MicrophoneTests.set_default_source

    def room(self, echo):
        self.add_mic("RoomMic")
        self.set_default_source("RoomMic")
        if echo:
            before = set(self.sink_inputs())
            self.server.pactl("load-module", "module-loopback",
                              "source=marrowfen_null.monitor", "sink=micsink",
                              "latency_msec=40")
            deadline = time.monotonic() + 5
            while not set(self.sink_inputs()) - before:
                if time.monotonic() > deadline:
                    raise AssertionError("the loopback did not start")
                time.sleep(0.05)
            for index in set(self.sink_inputs()) - before:
                self.server.pactl("set-sink-input-volume", index, "-6dB")
        self.far = os.path.join(self.tmp.name, "far.raw")
        self.near = os.path.join(self.tmp.name, "near.raw")
        write_raw(self.far, far_end(PLAYED + 0.5))
        write_raw(self.near, near_end(PLAYED + 0.5))

    def sink_inputs(self):
        return [line.split("\t")[0]
                for line in self.server.pactl("list", "short", "sink-inputs").splitlines()]

    def record(self, far, near, cancel):
        """Channel 2 over the last 4 s of the stretch played, and the lines."""
        args = ["--mic", "--timeout", str(int(PLAYED + 3))] + (["--echo-cancel"] if cancel else [])
        r = self.recorder(args)
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        players = []
        for play, path, device in ((far, self.far, None), (near, self.near, "micsink")):
            if not play:
                continue
            command = ["paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2"]
            if device:
                command.append("--device=" + device)
            players.append(subprocess.Popen(command + [path], env=self.server.env))
        self.procs.extend(players)
        started = time.monotonic()
        for p in players:
            p.wait(PLAYED + 10)
        self.assertEqual(r.finish(limit=PLAYED + 15), 0, r.lines)
        recorded = time.monotonic() - started
        self.assertLess(recorded, PLAYED + 6)
        output, mic = stereo_int16(self.wav)
        # The stretch played: from the first loud frame on either channel.
        source = output if far else mic
        first = next(n for n, v in enumerate(source) if abs(v) > 300)
        window = mic[first + int(4 * FILE_RATE):first + int(PLAYED * FILE_RATE)]
        self.assertGreater(len(window), int(3.5 * FILE_RATE))
        return [v / 32768.0 for v in window], r.lines

    def test_the_far_side_goes_and_the_user_stays(self):
        # (name, far end plays, user speaks, echo path, most echo left in dB
        # against the run without, most loss of the user in dB)
        cases = [
            ("far end alone", True, False, True, -25, None),
            ("near end alone", False, True, True, None, 1),
            ("double talk", True, True, True, -9, 12),
            # With no echo path the suppressor still takes 2 to 5 dB of the
            # user while the output plays, more when the server delivers
            # the two sources less evenly (a loaded machine): a worse
            # setting still fails here.
            ("headphones", True, True, False, None, 6),
        ]
        for name, far, near, echo, most_left, most_loss in cases:
            with self.subTest(case=name):
                self.fresh_server()
                self.room(echo)
                plain, _ = self.record(far, near, False)
                cancelled, lines = self.record(far, near, True)
                told = [l for l in lines if l.startswith(REDUCTION)]
                self.assertEqual(len(told), 1, lines)
                self.assertEqual(lines.index(told[0]) + 1, len(lines) - 1, lines)
                tone_plain, rest_plain = tone_and_rest_db(plain, FILE_RATE)
                tone_cancelled, rest_cancelled = tone_and_rest_db(cancelled, FILE_RATE)
                figures = dict(tone=(tone_plain, tone_cancelled),
                               rest=(rest_plain, rest_cancelled), told=told[0].strip())
                print("%s: %r" % (name, figures), file=sys.stderr)
                if most_left is not None:
                    self.assertLessEqual(rest_cancelled - rest_plain, most_left, figures)
                if most_loss is not None:
                    self.assertLessEqual(tone_plain - tone_cancelled, most_loss, figures)
                    self.assertLessEqual(tone_cancelled - tone_plain, 1, figures)
                if not echo:
                    self.assertLessEqual(abs(power_db(cancelled) - power_db(plain)), most_loss,
                                         figures)


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(EchoCancelTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(EchoCancelTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
