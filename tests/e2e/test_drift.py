"""The shipped recorder against a sound card whose clock runs off the system
clock by 0.5 % either way: a pipe sink on a private PulseAudio server,
drained at a skewed rate, playing a continuous tone, recorded in direct mode
(tests/support/tone_recording.py).

Nothing is lost, so the recording must hold the tone without a gap and be as
long as the audio the sink produced, and no loss may be reported. A recorder
paused outright meanwhile loses what the server could not keep: that is
reported and filled, and the length still holds. The recordings take minutes
of waiting each, so they all run at once, and the tests judge their results.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from tone_recording import BLOCK, FILE_RATE, ToneRecording  # noqa: E402

BIN = os.environ["MARROWFEN_BIN"]
PULSE_SCRIPT = os.environ["MARROWFEN_PULSE_SERVER_SCRIPT"]
HAVE_PULSE = os.path.exists("/usr/bin/pulseaudio")
DRIFTS = (5000, -5000)  # ppm

RECORDINGS = {}


def setUpModule():
    if not HAVE_PULSE:
        return
    for ppm in DRIFTS:
        RECORDINGS["steady", ppm] = ToneRecording(BIN, PULSE_SCRIPT, ppm, 120)
        RECORDINGS["paused", ppm] = ToneRecording(BIN, PULSE_SCRIPT, ppm, 40, pause_at=12,
                                                  pause=15)


def tearDownModule():
    # Each cleans up after itself: no recorder or server is left behind.
    for recording in RECORDINGS.values():
        recording.thread.join(recording.seconds + recording.pause + 90)


@unittest.skipUnless(HAVE_PULSE, "pulseaudio is not installed")
class CardClockOffTheSystemClock(unittest.TestCase):
    def assert_length_is_what_the_sink_produced(self, run):
        self.assertLessEqual(abs(len(run.samples) - run.produced), BLOCK,
                             "%d frames recorded, %.0f produced" % (len(run.samples), run.produced))

    def test_nothing_lost_is_no_loss(self):
        for ppm in DRIFTS:
            with self.subTest(ppm=ppm):
                run = RECORDINGS["steady", ppm].result()
                self.assertEqual(run.status, 0)
                self.assertEqual(run.losses(), [], "".join(run.lines))
                self.assertEqual(run.silences(), [])
                self.assert_length_is_what_the_sink_produced(run)

    def test_a_paused_recorder_reports_its_loss_and_fills_it(self):
        for ppm in DRIFTS:
            with self.subTest(ppm=ppm):
                run = RECORDINGS["paused", ppm].result()
                self.assertEqual(run.status, 0)
                # The server keeps about 11 s of the 15; the rest is lost,
                # and silence of its length stands in for it, in one piece.
                losses = run.losses()
                self.assertTrue(losses, "".join(run.lines))
                gaps = run.silences()
                self.assertEqual(len(gaps), 1, gaps)
                self.assertLessEqual(abs(gaps[0][1] - sum(losses) * FILE_RATE), BLOCK,
                                     (gaps, losses))
                self.assert_length_is_what_the_sink_produced(run)


if __name__ == "__main__":
    unittest.main()
