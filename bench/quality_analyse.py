#!/usr/bin/python3
"""Measures a recorded 1 kHz tone: SINAD, the largest spur at the block-rate
spacing around it, and the drift its frequency shows.

    quality_analyse.py [--expect-hz 1000] LABEL:RATE:PATH ...

PATH is raw mono s16le, or a WAV file (16-bit PCM or 32-bit float). The
analysis takes the middle of the stretch where the tone is on (so silence
before and after a real recording does not count), about three seconds of
it, under a 4-term Blackman-Harris window.

- SINAD: the tone's power (its main lobe) over everything else but DC.
- spur: the largest of the components at the tone ± m × 46.875 Hz, m = 1..10
  (within 1000 ± 500 Hz), in dB below the tone. Cutting each 1024-frame
  block of a 48 kHz capture on its own shortens every block by the same
  fraction of a frame, a timing error repeating at 46.875 Hz of input time.
- drift: the tone's frequency against the one played; a recording that
  loses time plays the tone faster. In seconds per hour (negative: lost).
"""
import argparse
import pathlib
import sys
import wave

import numpy as np

SPACING_HZ = 48000.0 / 1024.0
SPUR_ORDERS = range(1, 11)


def load(path: pathlib.Path) -> np.ndarray:
    data = path.read_bytes()
    if data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        return load_wav(data)
    return np.frombuffer(data[: len(data) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0


def load_wav(data: bytes) -> np.ndarray:
    # The chunks by hand: the wave module reads no float files.
    at = 12
    fmt = None
    while at + 8 <= len(data):
        kind = data[at : at + 4]
        size = int.from_bytes(data[at + 4 : at + 8], "little")
        body = data[at + 8 : at + 8 + size]
        if kind == b"fmt ":
            fmt = (int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little"),
                   int.from_bytes(body[14:16], "little"))
        elif kind == b"data" and fmt is not None:
            code, channels, bits = fmt
            if code == 3 and bits == 32:
                samples = np.frombuffer(body[: len(body) // 4 * 4], dtype="<f4").astype(np.float64)
            elif code == 1 and bits == 16:
                samples = np.frombuffer(body[: len(body) // 2 * 2], dtype="<i2") / 32768.0
            else:
                raise ValueError(f"unsupported WAV format {fmt}")
            return samples.reshape(-1, channels)[:, 0]
        at += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def blackman_harris(n: int) -> np.ndarray:
    k = np.arange(n) * 2.0 * np.pi / n
    return 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)


def tone_stretch(x: np.ndarray, rate: float) -> tuple[int, int]:
    """The longest run of 50 ms pieces whose level is near the loudest."""
    piece = int(rate * 0.05)
    pieces = len(x) // piece
    if pieces == 0:
        return 0, 0
    rms = np.sqrt(np.mean(x[: pieces * piece].reshape(pieces, piece) ** 2, axis=1))
    on = rms > 0.5 * np.median(rms[rms > 0.5 * rms.max()])
    best = (0, 0)
    start = None
    for i, flag in enumerate(list(on) + [False]):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            if i - start > best[1] - best[0]:
                best = (start, i)
            start = None
    # Leave a piece at each end: the tone's edges are not steady.
    return (best[0] + 1) * piece, (best[1] - 1) * piece


def analyse(x: np.ndarray, rate: float, expect_hz: float) -> dict:
    lo, hi = tone_stretch(x, rate)
    n = 1 << int(np.floor(np.log2(max(hi - lo, 2))))
    n = min(n, 1 << int(np.ceil(np.log2(3.0 * rate))))
    if n < rate:  # under a second of tone
        raise ValueError(f"only {hi - lo} frames of tone")
    start = lo + (hi - lo - n) // 2
    seg = x[start : start + n]
    window = blackman_harris(n)
    power = np.abs(np.fft.rfft(seg * window)) ** 2
    bin_hz = rate / n

    # The tone: the strongest bin near where it should be, refined by the
    # log-parabola through its neighbours.
    near = slice(int((expect_hz * 0.9) / bin_hz), int((expect_hz * 1.1) / bin_hz))
    peak = near.start + int(np.argmax(power[near]))
    a, b, c = np.log(power[peak - 1 : peak + 2])
    tone_hz = (peak + 0.5 * (a - c) / (a - 2 * b + c)) * bin_hz

    lobe = 6  # bins either side: Blackman-Harris's main lobe is ±4
    signal = power[peak - lobe : peak + lobe + 1].sum()
    rest = power[lobe + 1 :].sum() - signal  # DC and its lobe left out
    sinad = 10 * np.log10(signal / rest)

    # Spurs at the block rate as the tone's time base shows it.
    spacing = SPACING_HZ * tone_hz / expect_hz
    worst = -np.inf
    worst_at = 0.0
    for m in SPUR_ORDERS:
        for sign in (-1, 1):
            f = tone_hz + sign * m * spacing
            centre = int(round(f / bin_hz))
            window_bins = slice(centre - 3, centre + 4)
            local = centre - 3 + int(np.argmax(power[window_bins]))
            level = power[local - lobe : local + lobe + 1].sum()
            dbc = 10 * np.log10(max(level / signal, 1e-20))  # floor: -200 dBc
            if dbc > worst:
                worst, worst_at = dbc, sign * m
    drift = (expect_hz / tone_hz - 1.0) * 3600.0
    return {"frames": len(x), "tone_hz": tone_hz, "sinad": sinad, "spur": worst,
            "spur_order": worst_at, "drift_s_per_hour": drift, "analysed": n}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--expect-hz", type=float, default=1000.0)
    parser.add_argument("inputs", nargs="+", help="LABEL:RATE:PATH")
    args = parser.parse_args()
    print(f"{'':28} {'tone Hz':>11} {'SINAD dB':>9} {'spur dBc':>9} {'(m)':>4} "
          f"{'drift s/h':>10}")
    status = 0
    for item in args.inputs:
        label, rate, path = item.split(":", 2)
        try:
            r = analyse(load(pathlib.Path(path)), float(rate), args.expect_hz)
        except (OSError, ValueError) as error:
            print(f"{label:28} {error}")
            status = 1
            continue
        print(f"{label:28} {r['tone_hz']:11.4f} {r['sinad']:9.1f} {r['spur']:9.1f} "
              f"{r['spur_order']:4.0f} {r['drift_s_per_hour']:10.3f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
