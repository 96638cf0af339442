"""End-to-end tests of --list-devices, --device and --mic-device: the shipped
marrowfen-audio on private sound servers with several sinks and inputs, each
fed its own constant level, so that a recording shows by its level which
device it holds.

The sinks are marrowfen_null (the default), "second", "micsink" and "spare"
(where a default switch goes: PulseAudio moves the default sink's players
along); the inputs are remap sources over micsink's monitor, MicAlpha its
left channel and MicBeta its right. At unity gain a level x records as int(x * 32767).
Each test has a hard timeout and stops every process it started.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from drifting_mic import stereo_int16  # noqa: E402
from recorder_process import RecorderProcess  # noqa: E402
from test_real_server import (BEFORE_START, BIN, FRAGMENT, PIPEWIRE_SCRIPT,  # noqa: E402
                              PULSE_SCRIPT, SLACK, Server, ServerFixture, assert_run_length,
                              int16_samples)

FILE_RATE = 44100
# From a device's return told to its first audio in the recording: paplay's
# start-up into a returned sink, or a returned input's first fragment.
FIRST_AUDIO = 0.3
DEFAULT, SECOND, THIRD, MIC_A, MIC_B = 0.125, 0.25, 0.375, 0.25, 0.375
# Every level played here, as recorded.
RECORDED = {level: int(level * 32767) for level in (DEFAULT, SECOND, THIRD)}
LOST = "Microphone lost; its channel is silent until an input returns\n"
STARTED = "AudioRecorder capture started.\n"
GONE = ("Stream stopped with error: The output device second is gone; recording silence "
        "until it returns\n")


def unknown(kind, name):
    return "Error: No %s device has the id %s (--list-devices lists them)\n" % (kind, name)


class DeviceTests(ServerFixture):
    def setUp(self):
        ServerFixture.setUp(self)
        self.mics = {}

    def player(self, level, seconds, device, name=None):
        """Plays level on both channels into device, as application name
        (binary name-bin) when named."""
        path = os.path.join(self.tmp.name, "%s-%g.raw" % (name or device, level))
        with open(path, "wb") as f:
            f.write(struct.pack("<ff", level, level) * int(48000 * seconds))
        env = self.server.env
        command = ["paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                   "--device=" + device]
        if name:
            env = dict(env, PULSE_PROP="application.process.binary=%s-bin" % name)
            command.append("--client-name=" + name)
        p = subprocess.Popen(command + [path], env=env)
        self.procs.append(p)
        return p

    def add_mic(self, name, channel):
        self.mics[name] = self.server.pactl(
            "load-module", "module-remap-source", "master=micsink.monitor",
            "source_name=" + name, "source_properties=device.description=" + name,
            "channels=1", "master_channel_map=" + channel, "channel_map=mono")

    def wait_for(self, what, done):
        deadline = time.monotonic() + 5
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError(what)
            time.sleep(0.01)

    def set_default(self, kind, name):
        self.server.pactl("set-default-" + kind, name)
        # PipeWire stores the default asynchronously.
        self.wait_for("the default %s did not become %s" % (kind, name),
                      lambda: self.server.pactl("get-default-" + kind) == name)

    def devices_set_up(self):
        """Four sinks, two inputs; the defaults marrowfen_null and MicAlpha."""
        self.server.add_sink("second")
        self.server.add_sink("micsink")
        self.server.add_sink("spare")
        self.add_mic("MicAlpha", "front-left")
        self.add_mic("MicBeta", "front-right")
        self.set_default("sink", "marrowfen_null")
        self.set_default("source", "MicAlpha")

    def devices_play(self, seconds):
        """Each device its own level: the sinks 0.125 and 0.25, micsink
        0.25 on the left (MicAlpha) and 0.375 on the right (MicBeta); its
        mean, 0.3125, is what a capture moved onto micsink records."""
        for level, sink in ((DEFAULT, "marrowfen_null"), (SECOND, "second")):
            self.player(level, seconds, sink)
        self.procs.append(self.server.play_level(MIC_A, MIC_B, seconds, "micsink"))

    # ---- The listing ---------------------------------------------------------

    def test_lists_outputs_inputs_and_the_applications_playing(self):
        self.server.add_sink("second")
        self.server.add_sink("micsink")
        self.add_mic("MicAlpha", "front-left")
        self.set_default("sink", "marrowfen_null")
        self.set_default("source", "MicAlpha")
        alpha = self.player(DEFAULT, 5, "marrowfen_null", "alpha")
        beta = self.player(SECOND, 5, "second", "beta")
        listed = lambda: [l for l in self.server.pactl("list", "short", "sink-inputs")
                          .splitlines() if l.strip()]
        self.wait_for("the players never played", lambda: len(listed()) == 2)
        r = RecorderProcess([BIN, "--list-devices"], self.server.env)
        self.procs.append(r)
        self.assertEqual(r.finish(close_stdin=True), 0, r.lines)
        self.assertEqual(r.lines, [])
        listing = json.loads(bytes(r.out).decode())
        self.assertEqual(sorted(listing), ["applications", "inputs", "outputs"])
        outputs = {d["id"]: d for d in listing["outputs"]}
        self.assertLessEqual({"marrowfen_null", "second", "micsink"}, set(outputs))
        self.assertEqual([d["id"] for d in listing["outputs"] if d["default"]], ["marrowfen_null"])
        self.assertEqual(outputs["second"]["description"], "second")
        # A monitor hears an output, not the room: never an input.
        self.assertEqual([(d["id"], d["default"]) for d in listing["inputs"]],
                         [("MicAlpha", True)])
        self.assertEqual(sorted((a["name"], a["binary"], a["pid"], a["output"])
                                for a in listing["applications"]),
                         [("alpha", "alpha-bin", alpha.pid, "marrowfen_null"),
                          ("beta", "beta-bin", beta.pid, "second")])

    def test_no_server_lists_nothing_and_exits_one(self):
        env = dict(self.server.env, PULSE_SERVER="unix:/nonexistent/native")
        r = RecorderProcess([BIN, "--list-devices"], env)
        self.procs.append(r)
        self.assertEqual(r.finish(close_stdin=True), 1)
        self.assertEqual(len(r.lines), 1, r.lines)
        self.assertTrue(r.lines[0].startswith("Error: Could not connect to the sound server"),
                        r.lines)
        self.assertEqual(bytes(r.out), b"")

    # ---- Recording the devices chosen ----------------------------------------

    def test_records_the_chosen_devices_whatever_the_default(self):
        # Each case: args; the level expected in channel 1, and in channel 2
        # with a microphone; defaults switched a second in. Every device
        # plays its own level throughout.
        cases = {
            "--device on the non-default sink": dict(
                args=["--device", "second"], output=SECOND,
                switch=[("sink", "spare")]),
            "--mic-device on the non-default input": dict(
                args=["--mic-device", "MicBeta"], output=DEFAULT, mic=RECORDED[MIC_B],
                switch=[], mic_line="Microphone: MicBeta\n"),
            "both, with --mix": dict(
                args=["--device", "second", "--mic-device", "MicBeta", "--mix"],
                output=None, mixed=int((SECOND + MIC_B) * 32767),
                switch=[("sink", "spare")]),
        }
        for name, case in cases.items():
            with self.subTest(case=name):
                self.fresh_server()
                self.devices_set_up()
                self.devices_play(5)
                time.sleep(0.3)
                r = self.recorder(["--timeout", "3"] + case["args"])
                r.wait_line(lambda l: l == STARTED)
                time.sleep(1)
                for kind, device in case["switch"]:
                    self.set_default(kind, device)
                self.assertEqual(r.finish(close_stdin=False), 0, r.lines)
                self.assertFalse([l for l in r.lines if "moved" in l], r.lines)
                if case.get("mic_line"):
                    self.assertIn(case["mic_line"], r.lines)
                if case.get("mixed"):
                    samples = int16_samples(self.wav)
                    self.assert_level(samples, case["mixed"], 2.5)
                    continue
                output, mic = stereo_int16(self.wav) if case.get("mic") else (
                    int16_samples(self.wav), None)
                self.assert_level(output, RECORDED[case["output"]], 2.5)
                if mic is not None:
                    self.assert_level(mic, case["mic"], 2.5)

    def assert_level(self, samples, value, seconds):
        """value throughout but for the edge blocks: no other device's."""
        middle = samples[int(0.2 * FILE_RATE):int(seconds * FILE_RATE)]
        self.assertEqual(len(middle) - middle.count(value), 0,
                         sorted(set(middle) - {value})[:10])

    def test_a_device_that_does_not_exist_records_nothing(self):
        self.devices_set_up()
        cases = [
            (["--device", "nosuch"], unknown("output", "nosuch")),
            (["--device", "MicAlpha"], unknown("output", "MicAlpha")),
            (["--mic-device", "nosuch", "--stream-pcm"], unknown("input", "nosuch")),
            # A monitor is not an input.
            (["--mic-device", "second.monitor", "--warm"], unknown("input", "second.monitor")),
            # The id is the user's text, escaped like any outside text.
            (["--device", "no\nsuch"], unknown("output", "no\\nsuch")),
            # Read as the id (the option is taken too): no device is so named.
            (["--device", "--warm"], unknown("output", "--warm")),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = self.recorder(["--timeout", "3"] + args)
                self.assertEqual(r.finish(close_stdin=True, limit=10), 1)
                self.assertEqual(r.lines[-1], line)
                self.assertNotIn(STARTED, r.lines)
                self.assertFalse(os.path.exists(self.wav))
                self.assertEqual(bytes(r.out), b"")

    def test_device_without_the_applications_left_out(self):
        self.server.add_sink("second")
        self.player(THIRD, 5, "marrowfen_null", "gamma")
        self.player(SECOND, 5, "second", "alpha")
        self.player(THIRD - SECOND, 5, "second", "beta")
        time.sleep(0.3)
        r = self.recorder(["--timeout", "3", "--device", "second", "--exclude-app", "alpha"])
        r.wait_line(lambda l: l == STARTED)
        self.assertEqual(r.finish(close_stdin=False), 0, r.lines)
        self.assert_level(int16_samples(self.wav), int((THIRD - SECOND) * 32767), 2.5)

    # ---- Devices that go and come back ---------------------------------------

    def test_a_chosen_device_removed_and_back_is_silence_then_the_same_device(self):
        # Each case: the gap's steps at seconds after the start, the lines
        # told, and the channel and level that resume.
        cases = {
            "output": dict(args=["--device", "second"], lines=[GONE, "Capture resumed\n"]),
            "input": dict(args=["--mic-device", "MicBeta"],
                          lines=["Microphone: MicBeta\n", LOST, "Microphone moved to MicBeta\n"]),
        }
        for name, case in cases.items():
            with self.subTest(case=name):
                self.fresh_server()
                length, r, lines, channel, steps = self.timed_run(case["args"], remove=name)
                self.assertEqual(lines, case["lines"], r.lines)
                level = RECORDED[SECOND] if name == "output" else RECORDED[MIC_B]
                # The level, silence of the gap's length, the same level
                # again. The test sees each step at its own time; in the file
                # a moment t lies between t - (the start line seen) and
                # t - (the spawn), either less what the recording holds from
                # before its start. Each stretch keeps a fragment clear of its
                # edges: what a source had captured and not yet sent.
                removed, taken, back, resumed = steps
                edge = FRAGMENT
                # The returned device's first audio follows the line told: a
                # sink's player starts after the sink, an input's first
                # fragment after its stream.
                resumed += FIRST_AUDIO
                stretches = (
                    (0.3, removed - r.began - BEFORE_START - edge, level),
                    (taken - r.spawned + BEFORE_START + edge,
                     back - r.began - BEFORE_START - edge, 0),
                    (resumed - r.spawned + BEFORE_START + edge, length - FRAGMENT - edge, level),
                )
                for first, last, value in stretches:
                    self.assertGreater(last - first, 0.2, (first, last, r.lines))
                    part = channel[int(first * FILE_RATE):int(last * FILE_RATE)]
                    self.assertEqual(part.count(value), len(part), (first, last, value, sorted(set(part))[:10]))
                if name == "output":
                    # The loss told is the gap the test saw, within what the
                    # server had sent before the removal and after the return.
                    lost = [l for l in r.lines if l.startswith("Capture lost ")]
                    self.assertEqual(len(lost), 1, r.lines)
                    told = float(lost[0].split()[2][:-1])
                    self.assertGreaterEqual(told, back - taken - BEFORE_START, r.lines)
                    self.assertLessEqual(told, resumed - removed + BEFORE_START, r.lines)
                # Wall time through the gap: a gap left unfilled or filled
                # twice is a second off.
                assert_run_length(self, r, length, 4)

    def timed_run(self, args, remove=None):
        """A 4 s recording of the devices; with remove, the chosen output or
        input unloaded 1.2 s in and loaded again at 2.4 s. Returns the
        length, the run, its device lines, the chosen channel and the steps'
        times: removal asked, removal done, return asked, resumption told."""
        self.devices_set_up()
        self.devices_play(7)
        time.sleep(0.3)
        r = self.recorder(["--timeout", "4"] + args)
        r.wait_line(lambda l: l == STARTED)
        r.began = began = r.seen_at(lambda l: l == STARTED)
        steps = None
        if remove:
            time.sleep(max(0, began + 1.2 - time.monotonic()))
            removed = time.monotonic()
            if remove == "output":
                self.server.unload_sink("second")
                taken = time.monotonic()
                r.wait_line(lambda l: l == GONE, limit=2)
            else:
                self.server.pactl("unload-module", self.mics.pop("MicBeta"))
                taken = time.monotonic()
                r.wait_line(lambda l: l == LOST, limit=2)
            time.sleep(max(0, began + 2.4 - time.monotonic()))
            back = time.monotonic()
            if remove == "output":
                self.server.add_sink("second")
                self.player(SECOND, 4, "second")
                told = "Capture resumed\n"
            else:
                self.add_mic("MicBeta", "front-right")
                told = "Microphone moved to MicBeta\n"
            r.wait_line(lambda l: l == told, limit=5)
            steps = (removed, taken, back, r.seen_at(lambda l: l == told))
        self.assertEqual(r.finish(close_stdin=False), 0, r.lines)
        told = [l for l in r.lines if l.startswith(("Microphone", "Capture resumed",
                                                     "Stream stopped", "Capture moved"))]
        if "--mic-device" in args:
            output, channel = stereo_int16(self.wav)
            # The output is untouched by what the microphone goes through.
            whole = output[int(0.3 * FILE_RATE):int((len(output) / FILE_RATE - FRAGMENT) * FILE_RATE)]
            self.assertEqual(whole.count(RECORDED[DEFAULT]), len(whole))
        else:
            channel = int16_samples(self.wav)
        return len(channel) / FILE_RATE, r, told, channel, steps


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(DeviceTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(DeviceTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
