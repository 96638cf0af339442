#!/usr/bin/env bash
# Installs, builds and runs the recorder's main job: a few seconds of the
# computer's audio recorded to a WAV file. Where no sound server answers
# (a fresh machine, CI), a private one with a null sink is started and a
# known sound is played into it, so there is something to hear.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh demo
bash scripts/build-recorder.sh build-demo
recorder=$root/build-demo/marrowfen-audio

mkdir -p out
wav=$root/out/demo.wav
seconds=4

private=""
cleanup() {
  if [ -n "$private" ]; then
    scripts/pulse-server.sh stop "$private" >/dev/null 2>&1 || true
    rm -rf "$private"
  fi
}
trap cleanup EXIT

if pactl info >/dev/null 2>&1; then
  echo "== recording ${seconds}s of this desktop's audio output"
  play_sound=""
else
  echo "== no sound server answers: starting a private one with a null sink"
  private=$(mktemp -d)
  scripts/pulse-server.sh start "$private" $$ >/dev/null
  # shellcheck disable=SC1091
  . "$private/env"
  play_sound=yes
fi

if [ -n "$play_sound" ]; then
  # Speech over a 440 Hz tone, quiet enough to stay clear of the
  # recorder's fivefold boost, played once capture runs.
  espeak-ng -w out/demo-voice.wav "This is marrowfen audio, recording what the computer plays." 2>/dev/null
  sox -q out/demo-voice.wav -r 48000 -c 2 out/demo-source.wav \
    synth sine mix 440 vol 0.05 pad 0.3 0.3
  (sleep 0.5 && paplay out/demo-source.wav) &
fi

echo "== marrowfen-audio --out $wav --timeout $seconds"
"$recorder" --out "$wav" --timeout "$seconds" 2> >(tee out/demo-stderr.log >&2)
wait

echo
echo "== the file"
soxi "$wav" | sed -n '/Channels/,/Sample Encoding/p'
echo
echo "== its level"
sox "$wav" -n stat 2>&1 | grep -E 'Maximum amplitude|RMS +amplitude|Length'
sox "$wav" -n spectrogram -o out/demo-spectrogram.png -t "marrowfen-audio demo"
echo
echo "spectrogram: out/demo-spectrogram.png"
