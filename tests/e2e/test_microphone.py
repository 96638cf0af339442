"""End-to-end tests of --mic: the shipped marrowfen-audio recording the
default input beside the default output, on private sound servers.

A microphone here is a real source, not a monitor: a remap source over a
second null sink's monitor ("micsink"), into which a player puts the
microphone's sound; its left channel is one input, its right another. Both
servers take module-remap-source (pipewire-pulse makes it a loopback node).
At unity gain a constant level x records as int(x * 32767): 0.125 -> 4095
(the output), 0.25 -> 8191 (the first input), 0.375 -> 12287 (the second
input, and the sum of output and first input with --mix).
Each test has a hard timeout and stops every process it started.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from drifting_mic import MicDriftRecording, onsets, stereo_int16  # noqa: E402
from recorder_process import RecorderProcess  # noqa: E402
from test_real_server import (BIN, BLOCK, PIPEWIRE_SCRIPT, PULSE_SCRIPT, Server, ServerFixture,  # noqa: E402
                              assert_run_length, int16_samples)

FILE_RATE, STREAM_RATE = 44100, 16000
OUTPUT, MIC_A, MIC_B = 0.125, 0.25, 0.375
RECORDED = {OUTPUT: 4095, MIC_A: 8191, MIC_B: 12287, OUTPUT + MIC_A: 12287}
# The blocks where a level starts or ends mix it with silence, in each channel.
EDGE_SAMPLES = 2 * (2 * 940 + 2)
# A click's instant in the two channels.
ALIGNED_MS = 5.0
LOST = "Microphone lost; its channel is silent until an input returns\n"


def sanitized():
    # A sanitized recorder runs several times slower: the minute-long drift
    # recordings are for the plain build.
    if os.environ.get("MARROWFEN_SANITIZE"):
        return True
    deps = subprocess.run(["ldd", BIN], capture_output=True, text=True).stdout
    return any(lib in deps for lib in ("libtsan", "libasan", "libubsan"))


def interleaved(out, channels):
    values = struct.unpack("<%dh" % (len(out) // 2), out)
    return [values[c::channels] for c in range(channels)]


class MicrophoneTests(ServerFixture):
    def setUp(self):
        ServerFixture.setUp(self)
        self.server.add_sink("micsink")

    def player(self, left, right, seconds, device):
        p = self.server.play_level(left, right, seconds, device)
        self.procs.append(p)
        return p

    def add_mic(self, name, master="micsink.monitor", channel=None):
        """A remap source over master, of one of its channels when named;
        its description is its name. Returns its module's index."""
        args = ["load-module", "module-remap-source", "master=" + master,
                "source_name=" + name, "source_properties=device.description=" + name]
        if channel:
            args += ["channels=1", "master_channel_map=" + channel, "channel_map=mono"]
        return self.server.pactl(*args)

    def set_default_source(self, name):
        self.server.pactl("set-default-source", name)
        # PipeWire stores the default asynchronously.
        deadline = time.monotonic() + 5
        while self.server.pactl("get-default-source") != name:
            if time.monotonic() > deadline:
                raise AssertionError("the default source did not become " + name)
            time.sleep(0.01)

    def assert_set_up_line(self, lines, description):
        line = "Microphone: %s\n" % description
        self.assertIn(line, lines)
        started = "AudioRecorder capture started.\n"
        if started in lines:
            self.assertLess(lines.index(line), lines.index(started), lines)

    def assert_only(self, samples, value, seconds, rate, others, others_seconds, lines):
        """value for most of seconds; each of others for at most others_seconds;
        anything else only in the edge blocks."""
        self.assertGreater(samples.count(value), int(rate * seconds * 0.8),
                           "only %d of %d" % (samples.count(value), value))
        for other in others:
            self.assertLessEqual(samples.count(other), rate * others_seconds, (other, lines))
        strays = [s for s in samples if s not in (0, value) and s not in others]
        self.assertLessEqual(len(strays), EDGE_SAMPLES, strays[:20])

    # ---- Each channel from its own source -----------------------------------

    def test_each_channel_holds_its_own_source_and_mix_their_sum(self):
        both = [RECORDED[OUTPUT], RECORDED[MIC_A]]
        cases = [
            # args, channels: value each
            (["--timeout", "3"], both),
            (["--timeout", "3", "--mix"], [RECORDED[OUTPUT + MIC_A]]),
            (["--stream-pcm"], both),
            (["--stream-pcm", "--mix"], [RECORDED[OUTPUT + MIC_A]]),
        ]
        self.add_mic("MicAlpha")
        self.set_default_source("MicAlpha")
        for args, expected in cases:
            with self.subTest(args=args):
                if os.path.exists(self.wav):
                    os.unlink(self.wav)
                stream = "--stream-pcm" in args
                r = self.recorder(["--mic"] + args)
                r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
                players = [self.player(OUTPUT, OUTPUT, 1.5, "marrowfen_null"),
                           self.player(MIC_A, MIC_A, 1.5, "micsink")]
                for p in players:
                    p.wait(10)
                time.sleep(0.2)
                self.assertEqual(r.finish(close_stdin=stream), 0, r.lines)
                self.assert_set_up_line(r.lines, "MicAlpha")
                if stream:
                    out = bytes(r.out)
                    self.assertEqual(len(out) % (2 * len(expected)), 0)  # whole frames
                    channels, rate = interleaved(out, len(expected)), STREAM_RATE
                    self.assertFalse(os.path.exists(self.wav))
                elif len(expected) == 2:
                    channels, rate = stereo_int16(self.wav), FILE_RATE
                else:
                    channels, rate = [int16_samples(self.wav)], FILE_RATE
                frames = len(channels[0])
                self.assertEqual(r.lines[-1], "Recording stopped. Total frames: %d\n" % frames)
                if not stream:
                    assert_run_length(self, r, frames / FILE_RATE, 3)
                # A channel of its own never holds the other source's level; the
                # sum holds one source alone while only one player has started.
                singles = {RECORDED[OUTPUT], RECORDED[MIC_A], RECORDED[OUTPUT + MIC_A]}
                for samples, value in zip(channels, expected):
                    self.assert_only(samples, value, 1.5, rate, singles - {value},
                                     0 if len(expected) == 2 else 0.2, r.lines)
                for p in self.procs:
                    p.kill()
                    if isinstance(p, subprocess.Popen):
                        p.wait()
                self.procs.clear()

    # ---- Inputs that come and go ---------------------------------------------

    def test_inputs_that_come_and_go(self):
        # MicAlpha is micsink's left channel (0.25), MicBeta its right (0.375).
        # Steps are at seconds after the capture started; each segment of
        # channel 2 is (value, from, to) in seconds of the recording, kept
        # 0.3 s clear of the steps that bound it (a segment after a step
        # begins later still if the step was seen to take longer).
        a, b = RECORDED[MIC_A], RECORDED[MIC_B]
        cases = {
            "default input switched": dict(
                mics=["MicAlpha", "MicBeta"], args=["--timeout", "4"],
                steps=[(1.5, "default", "MicBeta")],
                lines=["Microphone: MicAlpha\n", "Microphone moved to MicBeta\n"],
                segments=[(a, 0.3, 1.2), (b, 2.0, 3.7)]),
            "input lost, then back": dict(
                mics=["MicAlpha"], args=["--timeout", "4"],
                steps=[(1.2, "unload", "MicAlpha"), (2.4, "load", "MicAlpha")],
                lines=["Microphone: MicAlpha\n", LOST, "Microphone moved to MicAlpha\n"],
                returns=True,
                segments=[(a, 0.3, 0.9), (0, 1.6, 2.3), (a, 3.0, 3.7)]),
            # A loose headset: half a second away, told while it lasts.
            "input away for half a second": dict(
                mics=["MicAlpha"], args=["--timeout", "4"],
                steps=[(1.2, "unload", "MicAlpha"), (1.7, "load", "MicAlpha")],
                lines=["Microphone: MicAlpha\n", LOST, "Microphone moved to MicAlpha\n"],
                returns=True,
                segments=[(a, 0.3, 0.9), (a, 2.0, 3.7)]),
            "no input at start": dict(
                mics=[], args=["--timeout", "3"], status=1,
                lines=["Error: No microphone found\n"]),
            "no input at start, stream": dict(
                mics=[], args=["--stream-pcm"], status=1,
                lines=["Error: No microphone found\n"]),
            "--mix without --mic": dict(
                mics=["MicAlpha"], args=["--timeout", "3", "--mix"], no_mic=True, status=1,
                lines=["Error: --mix needs --mic\n"], only=True),
        }
        for name, case in cases.items():
            with self.subTest(case=name):
                self.fresh_server()
                self.run_case(case)

    def run_case(self, case):
        modules = {}
        for mic, channel in zip(case["mics"], ("front-left", "front-right")):
            modules[mic] = self.add_mic(mic, channel=channel)
        if case["mics"]:
            self.set_default_source(case["mics"][0])
        # Both levels run from before the start to after the stop.
        self.player(OUTPUT, OUTPUT, 6, "marrowfen_null")
        self.player(MIC_A, MIC_B, 6, "micsink")
        time.sleep(0.3)
        r = self.recorder(([] if case.get("no_mic") else ["--mic"]) + case["args"])
        status = case.get("status", 0)
        if status:
            self.assertEqual(r.finish(close_stdin=True, limit=10), status)
            if case.get("only"):
                self.assertEqual(r.lines, case["lines"])
            else:
                self.assertIn(case["lines"][0], r.lines)
            # Nothing was recorded: no capture, no file, no audio.
            self.assertNotIn("AudioRecorder capture started.\n", r.lines)
            self.assertFalse([l for l in r.lines if l.startswith("Output file opened")])
            self.assertFalse(os.path.exists(self.wav))
            self.assertEqual(bytes(r.out), b"")
            return
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        began = time.monotonic()
        asked, done = [], []  # each step's, on this clock
        steps = case["steps"]
        for i, (at, what, mic) in enumerate(steps):
            time.sleep(max(0, began + at - time.monotonic()))
            asked.append(time.monotonic())
            if what == "default":
                self.set_default_source(mic)
            elif what == "unload":
                # Silent once the source is gone; the line comes later.
                self.server.pactl("unload-module", modules.pop(mic))
                done.append(time.monotonic())
                # Told while the input is away: before the next step.
                until = began + steps[i + 1][0] if i + 1 < len(steps) else time.monotonic() + 2
                r.wait_line(lambda l: l == LOST, limit=max(0.05, until - time.monotonic()))
            else:
                modules[mic] = self.add_mic(mic, channel="front-left")
                # As a desktop's session manager would, whatever the server picks.
                self.set_default_source(mic)
            if what != "unload":
                moved = "Microphone moved to %s\n" % mic
                # The server's move, then its news: seconds on a loaded
                # machine, and the line is what counts here.
                r.wait_line(lambda l, m=moved: l == m, limit=10)
                done.append(r.seen_at(lambda l, m=moved: l == m))
        self.assertEqual(r.finish(close_stdin=False), 0)
        events = [l for l in r.lines if l.startswith("Microphone")]
        self.assertEqual(events, case["lines"])
        output, mic = stereo_int16(self.wav)
        # The same timeline through every change: wall time, and channel 1
        # untouched by what channel 2 goes through.
        assert_run_length(self, r, len(output) / FILE_RATE, 4)
        whole = output[int(0.3 * FILE_RATE):int(3.7 * FILE_RATE)]
        # The inputs lie above the output's level: no frame of channel 1 may.
        leaked = sorted(set(v for v in whole if not 0 <= v <= RECORDED[OUTPUT]))
        self.assertEqual(leaked, [])
        # On PulseAudio, when the only input comes back, the server may move
        # the output's capture onto it (the monitor was the default source
        # meanwhile): the capture is opened again on the output, and the
        # moment that takes is silence (its edges resampled), never the
        # input's sound.
        # That moment is 60 ms, or as long as the input's return was seen to
        # take, its edge blocks aside.
        others = len(whole) - whole.count(RECORDED[OUTPUT])
        allowed = 0
        if case.get("returns") and self.SCRIPT == PULSE_SCRIPT:
            allowed = int(max(0.06, done[-1] - asked[-1] + 2 * BLOCK) * FILE_RATE)
        self.assertLessEqual(others, allowed, sorted(set(whole) - {RECORDED[OUTPUT]}))
        for value, start, end in case["segments"]:
            # Kept as clear of when the step was seen done, should it have
            # come late.
            before = [k for k, step in enumerate(case["steps"]) if step[0] < start]
            if before:
                start = max(start, done[before[-1]] - began + 0.3)
            self.assertLess(start, end - 0.2, "the steps came too late to judge the segment")
            part = mic[int(start * FILE_RATE):int(end * FILE_RATE)]
            self.assertEqual(part.count(value), len(part),
                             "%d over %.1f-%.1f s: %r" % (value, start, end,
                                                         sorted(set(part))[:10]))

    # ---- One instant in both channels ------------------------------------------

    def test_a_click_lands_at_one_instant_in_both_channels(self):
        # The microphone is a remap source over the default sink's own monitor,
        # of its left channel: one player's click reaches both sources in the
        # same render of the sink (PulseAudio's remap source posts within the
        # monitor's own post; PipeWire's loopback runs in the same graph
        # cycle), so both channels hold it at one instant. Clicked on the left
        # only, it records as 0.25 in channel 1 (the mean) and 0.5 in channel 2.
        self.add_mic("MicLeft", master="marrowfen_null.monitor", channel="front-left")
        self.set_default_source("MicLeft")
        path = os.path.join(self.tmp.name, "clicks.raw")
        # Gaps that move each click against the blocks; the first comes at once.
        starts = [0.02]
        for i in range(7):
            starts.append(starts[-1] + 0.37 + 0.013 * i)
        frames = bytearray(8 * int(48000 * (starts[-1] + 0.2)))
        click = struct.pack("<ff", 0.5, 0.0) * 480
        for s in starts:
            at = 8 * int(48000 * s)
            frames[at:at + len(click)] = click
        with open(path, "wb") as f:
            f.write(frames)
        # Warm: the microphone placed by what its clocks learnt while waiting.
        for mode, rate in (("--timeout", FILE_RATE), ("--stream-pcm", STREAM_RATE),
                           ("--warm", FILE_RATE)):
            with self.subTest(mode=mode):
                if os.path.exists(self.wav):
                    os.remove(self.wav)
                r = self.recorder(["--mic"] + ([mode, "4"] if mode == "--timeout" else [mode]))
                if mode == "--warm":
                    r.wait_line(lambda l: l == "WARM_READY\n")
                    time.sleep(0.5)
                    r.send("start\n")
                r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
                p = subprocess.Popen(["paplay", "--raw", "--format=float32le", "--rate=48000",
                                      "--channels=2", path], env=self.server.env)
                self.procs.append(p)
                p.wait(10)
                time.sleep(0.3)
                self.assertEqual(r.finish(close_stdin=mode != "--timeout"), 0)
                if mode != "--stream-pcm":
                    output, mic = stereo_int16(self.wav)
                else:
                    output, mic = interleaved(bytes(r.out), 2)
                gap = int(0.2 * rate)
                heard = onsets(output, 8191 // 2, gap), onsets(mic, 16383 // 2, gap)
                self.assertEqual(len(heard[0]), len(starts), heard)
                self.assertEqual(len(heard[1]), len(starts), heard)
                self.assertEqual(max(output), 8191)
                self.assertEqual(max(mic), 16383)
                offsets = [(m - o) * 1000 / rate for o, m in zip(*heard)]
                self.assertLessEqual(max(abs(d) for d in offsets), ALIGNED_MS, offsets)

    # ---- A microphone whose clock drifts ---------------------------------------

    def test_a_drifting_microphone_stays_on_the_outputs_timeline(self):
        if self.SCRIPT != PULSE_SCRIPT:
            self.skipTest("PipeWire gives its clients one clock (tests/support/drifting_mic.py)")
        if sanitized():
            self.skipTest("the plain build only")
        # Each on a server of its own, side by side. The offset a run starts
        # with is the player's start-up (tests/support/drifting_mic.py); one that
        # grows is the microphone's clock followed badly: 1000 ppm over the
        # run is 45 ms.
        seconds = 45
        runs = [MicDriftRecording(BIN, PULSE_SCRIPT, ppm, seconds) for ppm in (1000, -1000)]
        for run in runs:
            with self.subTest(ppm=run.ppm):
                run.result()
                self.assertEqual(run.status, 0, run.lines)
                self.assertIn("Microphone: DriftingMic\n", run.lines)
                self.assertGreaterEqual(len(run.output_clicks), seconds // 2 - 2,
                                        run.output_clicks)
                offsets = run.offsets()
                self.assertNotIn(None, offsets, run.pairs)
                moved = [round(d - offsets[0], 2) for d in offsets]
                self.assertLessEqual(max(abs(d) for d in moved), ALIGNED_MS,
                                     "offsets from %.2f ms: %r" % (offsets[0], moved))
                assert_run_length(self, run.recorder, run.frames / FILE_RATE, seconds)


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(MicrophoneTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(MicrophoneTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
