#!/usr/bin/python3
"""Measures a recorded 1 kHz tone: SINAD, the largest spur at the block-rate
spacing around it, and the drift its frequency shows.

    quality_analyse.py [--expect-hz 1000] LABEL:RATE:PATH ...
    quality_analyse.py --alias HZ --reference AMPLITUDE LABEL:RATE:PATH ...
    quality_analyse.py --flatness HZ,HZ,... LABEL:RATE:PATH ...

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

With --alias, PATH holds a tone of HZ played throughout: the largest
component that is neither the tone itself (where it lies below half the
rate) nor DC, in dB against a tone of the reference amplitude; this is the
tone's alias or image, wherever it lands. With --flatness, PATH holds the
listed tones at one amplitude played throughout: each one's level against
the 1 kHz tone's, and the largest deviation.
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


def middle_spectrum(x: np.ndarray, rate: float) -> tuple[np.ndarray, float, int, float]:
    """The power spectrum of about three seconds from the middle of x, the
    bin width, the length and the window's energy."""
    n = 1 << int(np.floor(np.log2(max(len(x) - int(rate), 2))))
    n = min(n, 1 << int(np.ceil(np.log2(3.0 * rate))))
    if n < rate:
        raise ValueError(f"only {len(x)} frames")
    start = (len(x) - n) // 2
    window = blackman_harris(n)
    power = np.abs(np.fft.rfft(x[start : start + n] * window)) ** 2
    return power, rate / n, n, float(np.sum(window**2))


LOBE = 6


def amplitude(power: np.ndarray, at: int, n: int, energy: float) -> float:
    """A sine's amplitude from its main lobe: the positive half of its
    windowed energy is n × A² / 4 × the window's energy."""
    lobe = power[max(at - LOBE, 0) : at + LOBE + 1].sum()
    return float(np.sqrt(4.0 * lobe / (n * energy)))


def alias_level(x: np.ndarray, rate: float, tone_hz: float, reference: float) -> tuple[float, float]:
    power, bin_hz, n, energy = middle_spectrum(x, rate)
    rest = power.copy()
    rest[: LOBE + 1] = 0  # DC
    if tone_hz < rate / 2:
        centre = int(round(tone_hz / bin_hz))
        rest[max(centre - 2 * LOBE, 0) : centre + 2 * LOBE + 1] = 0
    worst = int(np.argmax(rest))
    level = amplitude(rest, worst, n, energy)
    return 20 * np.log10(max(level / reference, 1e-15)), worst * bin_hz


def flatness(x: np.ndarray, rate: float, tones: list[float]) -> dict[float, float]:
    power, bin_hz, n, energy = middle_spectrum(x, rate)

    def level(hz: float) -> float:
        centre = int(round(hz / bin_hz))
        near = centre - 2 + int(np.argmax(power[centre - 2 : centre + 3]))
        return amplitude(power, near, n, energy)

    unit = level(1000.0)
    return {hz: 20 * np.log10(level(hz) / unit) for hz in tones}


def report(inputs: list[str], width: int, measure, line) -> int:
    """For each LABEL:RATE:PATH, line(measure(samples, rate)) after the
    label, or the error that kept it from being measured."""
    status = 0
    for item in inputs:
        label, rate, path = item.split(":", 2)
        try:
            figures = measure(load(pathlib.Path(path)), float(rate))
        except (OSError, ValueError) as error:
            print(f"{label:{width}} {error}")
            status = 1
            continue
        print(f"{label:{width}} {line(figures)}")
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--expect-hz", type=float, default=1000.0)
    parser.add_argument("--alias", type=float, help="the played tone's frequency")
    parser.add_argument("--reference", type=float, default=0.25,
                        help="the amplitude the alias is measured against")
    parser.add_argument("--flatness", help="the played tones, comma-separated")
    parser.add_argument("inputs", nargs="+", help="LABEL:RATE:PATH")
    args = parser.parse_args()
    if args.alias is not None:
        print(f"{'':34} {'alias/image dB':>14} {'at Hz':>8}   (against a {args.alias:.0f} Hz "
              f"tone of amplitude {args.reference})")
        return report(args.inputs, 34,
                      lambda x, rate: alias_level(x, rate, args.alias, args.reference),
                      lambda r: f"{r[0]:14.1f} {r[1]:8.0f}")
    if args.flatness is not None:
        tones = [float(t) for t in args.flatness.split(",")]
        print(f"{'':34} {'worst dB':>8}   " + " ".join(f"{t:>7.0f}" for t in tones))
        return report(args.inputs, 34, lambda x, rate: flatness(x, rate, tones),
                      lambda levels: f"{max(levels.values(), key=abs):8.2f}   " +
                      " ".join(f"{levels[t]:7.2f}" for t in tones))
    print(f"{'':28} {'tone Hz':>11} {'SINAD dB':>9} {'spur dBc':>9} {'(m)':>4} "
          f"{'drift s/h':>10}")
    return report(args.inputs, 28, lambda x, rate: analyse(x, rate, args.expect_hz),
                  lambda r: f"{r['tone_hz']:11.4f} {r['sinad']:9.1f} {r['spur']:9.1f} "
                  f"{r['spur_order']:4.0f} {r['drift_s_per_hour']:10.3f}")


if __name__ == "__main__":
    sys.exit(main())
