"""End-to-end tests of --app and --exclude-app: the shipped marrowfen-audio
against private sound servers, with players that name themselves (client
name and binary) and play their own constant level. At unity gain level x
records as int(x * 32767): 0.125 -> 4095, 0.25 -> 8191, both -> 12287.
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
from recorder_process import RecorderProcess  # noqa: E402
from test_real_server import (BIN, PIPEWIRE_SCRIPT, PULSE_SCRIPT, Server, ServerFixture,  # noqa: E402
                              assert_run_length, int16_samples)

ALPHA, BETA = 0.125, 0.25
RECORDED = {ALPHA: 4095, BETA: 8191, ALPHA + BETA: 12287}
# The edges of a level: the blocks where it starts or ends (see
# test_real_server.py), for each player.
EDGE_SAMPLES = 2 * (2 * 940 + 2)


class ApplicationTests(ServerFixture):
    def app_player(self, name, level, seconds, device=None):
        """Plays level as application name, binary name-bin."""
        path = os.path.join(self.tmp.name, "%s.raw" % name)
        with open(path, "wb") as f:
            f.write(struct.pack("<ff", level, level) * int(48000 * seconds))
        env = dict(self.server.env, PULSE_PROP="application.process.binary=%s-bin" % name)
        command = ["paplay", "--client-name=" + name, "--raw", "--format=float32le",
                   "--rate=48000", "--channels=2"]
        if device:
            command.append("--device=" + device)
        p = subprocess.Popen(command + [path], env=env)
        self.procs.append(p)
        return p

    def record_apps(self, args, other_sink=False):
        """alpha and beta play 1.5 s each, alpha on a second sink when asked;
        returns the samples, the recorder and the players."""
        if other_sink:
            self.server.add_sink("other")
        r = self.recorder(["--timeout", "3"] + args)
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        players = [self.app_player("alpha", ALPHA, 1.5, "other" if other_sink else None),
                   self.app_player("beta", BETA, 1.5)]
        for p in players:
            p.wait(10)
        self.assertEqual(r.finish(close_stdin=False), 0)
        return int16_samples(self.wav), r, players

    def test_records_the_chosen_applications_only(self):
        cases = [
            (["--app", "alpha"], False, ALPHA),
            (["--exclude-app", "ALPHA"], False, BETA),
            (["--app", "alpha", "--app", "beta-bin"], False, ALPHA + BETA),
            (["--app", "alpha"], True, ALPHA),
        ]
        for args, other_sink, level in cases:
            with self.subTest(args=args, other_sink=other_sink):
                self.setUp_case()
                samples, r, players = self.record_apps(args, other_sink)
                lines = r.lines
                value = RECORDED[level]
                # Wall time, whatever plays.
                assert_run_length(self, r, len(samples) / 44100, 3)
                exact = samples.count(value)
                self.assertGreater(exact, int(44100 * 1.5 * 0.8), "only %d exact" % exact)
                # No level of an application left out, beyond the edges
                # where the two players start and end apart.
                for other in set(RECORDED.values()) - {value}:
                    self.assertLess(samples.count(other), 44100 * 0.2, (other, lines))
                if args[0] == "--app" and len(args) == 2:
                    pid = players[0].pid
                    self.assertIn("Application added: alpha (alpha-bin, pid %d)\n" % pid, lines)
                    self.assertIn("Application removed: alpha (pid %d)\n" % pid, lines)
                    self.assertFalse([l for l in lines if "beta" in l], lines)

    def setUp_case(self):
        # Each case on a fresh server, so a sink of one case is not the next's.
        self.tearDown()
        self.setUp()

    def test_a_stream_that_ends_and_starts_again_is_followed(self):
        r = self.recorder(["--timeout", "3", "--app", "alpha"])
        r.wait_line(lambda l: l.startswith("No stream of alpha"))
        first = self.app_player("alpha", ALPHA, 0.6)
        first.wait(10)
        r.wait_line(lambda l: l.startswith("Application removed: alpha"))
        time.sleep(0.5)
        second = self.app_player("alpha", ALPHA, 0.6)
        second.wait(10)
        self.assertEqual(r.finish(close_stdin=False), 0)
        events = [l for l in r.lines if l.startswith("Application ")]
        self.assertEqual(events, [
            "Application added: alpha (alpha-bin, pid %d)\n" % first.pid,
            "Application removed: alpha (pid %d)\n" % first.pid,
            "Application added: alpha (alpha-bin, pid %d)\n" % second.pid,
            "Application removed: alpha (pid %d)\n" % second.pid])
        samples = int16_samples(self.wav)
        self.assertGreater(len(samples), int(2.8 * 44100))
        # Both plays, each whole, with silence of about the pause between.
        self.assertGreater(samples.count(4095), int(44100 * 1.2 * 0.8))
        runs, start = [], None
        for i, v in enumerate(list(samples) + [None]):
            if v == 4095 and start is None:
                start = i
            elif v != 4095 and start is not None:
                if i - start > 0.3 * 44100:
                    runs.append((start, i))
                start = None
        self.assertEqual(len(runs), 2, runs)
        gap = samples[runs[0][1]:runs[1][0]]
        self.assertGreater(len(gap), int(0.4 * 44100))
        self.assertLessEqual(len([s for s in gap if s != 0]), EDGE_SAMPLES)

    def test_warm_and_stream_modes_take_the_chosen_application(self):
        for mode in ("--warm", "--stream-pcm"):
            with self.subTest(mode=mode):
                self.setUp_case()
                r = self.recorder([mode, "--app", "alpha"])
                if mode == "--warm":
                    r.wait_line(lambda l: l == "WARM_READY\n")
                    r.send("start\n")
                r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
                players = [self.app_player("alpha", ALPHA, 1.0), self.app_player("beta", BETA, 1.0)]
                for p in players:
                    p.wait(10)
                time.sleep(0.2)
                if mode == "--warm":
                    r.send("stop\n")
                self.assertEqual(r.finish(close_stdin=True), 0)
                if mode == "--warm":
                    values = int16_samples(self.wav)
                    rate = 44100
                else:
                    out = bytes(r.out)
                    self.assertEqual(len(out) % 2, 0)
                    values = struct.unpack("<%dh" % (len(out) // 2), out)
                    rate = 16000
                self.assertGreater(values.count(RECORDED[ALPHA]), int(rate * 0.8), r.lines)
                for other in (RECORDED[BETA], RECORDED[ALPHA + BETA]):
                    self.assertLess(values.count(other), rate * 0.2, (other, r.lines))

    def test_server_restarted_finds_the_application_again(self):
        r = self.recorder(["--timeout", "5", "--app", "alpha"])
        r.wait_line(lambda l: l.startswith("No stream of alpha"))
        self.app_player("alpha", ALPHA, 0.6).wait(10)
        self.server.kill()
        r.wait_line(lambda l: l.startswith("Stream stopped with error: "))
        time.sleep(0.3)
        self.server.restart()
        r.wait_line(lambda l: l == "Capture resumed\n", limit=3)
        second = self.app_player("alpha", ALPHA, 0.6)
        second.wait(10)
        self.assertEqual(r.finish(close_stdin=False), 0)
        self.assertIn("Application added: alpha (alpha-bin, pid %d)\n" % second.pid, r.lines)
        samples = int16_samples(self.wav)
        # Wall time through the outage, and both plays recorded.
        assert_run_length(self, r, len(samples) / 44100, 5)
        self.assertGreater(samples.count(RECORDED[ALPHA]), int(44100 * 1.2 * 0.8))

    def test_nothing_playing_records_silence_of_the_wall_time(self):
        r = self.recorder(["--timeout", "2", "--app", "4242424"])
        r.wait_line(lambda l: l.startswith("No stream of "))
        self.app_player("alpha", ALPHA, 0.5).wait(10)
        self.assertEqual(r.finish(close_stdin=False), 0)
        self.assertIn("No stream of 4242424 is playing yet; recording silence until one starts\n",
                      r.lines)
        samples = int16_samples(self.wav)
        self.assertGreater(len(samples), int(1.8 * 44100))
        self.assertEqual(samples.count(0), len(samples))


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(ApplicationTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(ApplicationTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
