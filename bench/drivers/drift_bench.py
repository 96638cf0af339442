#!/usr/bin/env python3
"""Direct recordings of a continuous tone from a sink whose clock runs off
the system clock (a pipe sink drained at a skewed rate,
tests/support/drifting_sink.py), one at +PPM and one at -PPM side by side, each on a
private PulseAudio server of its own: what each recording holds against the
audio its sink produced, its silences, and the losses it reported.

    bench/drivers/drift_bench.py [RECORDER] [SECONDS] [PPM]

SECONDS defaults to 600 and PPM to 1000. Prints figures; passes or fails
nothing.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from tone_recording import BLOCK, FILE_RATE, ToneRecording  # noqa: E402

RECORDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "marrowfen-audio")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 600
PPM = float(sys.argv[3]) if len(sys.argv) > 3 else 1000.0


def main():
    script = os.path.join(ROOT, "scripts", "pulse-server.sh")
    runs = [ToneRecording(RECORDER, script, ppm, SECONDS) for ppm in (PPM, -PPM)]
    for run in runs:
        run.result()
        silences = run.silences()
        print("%+6.0f ppm, %d s: exit %d; recorded %d frames (%.3f s), the sink produced %.0f: "
              "%+.0f frames (%.2f blocks); %d silences (longest %d samples); losses reported: %s"
              % (run.ppm, SECONDS, run.status, len(run.samples), len(run.samples) / FILE_RATE,
                 run.produced, len(run.samples) - run.produced,
                 (len(run.samples) - run.produced) / BLOCK, len(silences),
                 max((n for _, n in silences), default=0), run.losses() or "none"))


if __name__ == "__main__":
    main()
