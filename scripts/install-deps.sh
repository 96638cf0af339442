#!/usr/bin/env bash
# Installs the Debian packages a task needs, and no more:
#   install-deps.sh demo     building the recorder and scripts/demo.sh
#   install-deps.sh package  the above, and what scripts/package.sh needs
#   install-deps.sh test     the above, and everything scripts/test.sh runs
# Packages already there are left as they are; apt fetches its package
# lists only when something is missing.
set -euo pipefail

size=${1:-test}

# The compiler, CMake, the libraries the recorder links, a sound server to
# record from, and what the demo plays and shows with (pactl, paplay,
# espeak-ng, sox).
demo=(
  build-essential cmake pkg-config
  libpulse-dev libsndfile1-dev libsoxr-dev libwebrtc-audio-processing-dev
  pulseaudio pulseaudio-utils sox espeak-ng
)
# CPack reads the binary's libraries with file and dpkg-shlibdeps.
package=(file dpkg-dev)
# Unit tests and benchmarks, PipeWire for the end-to-end tests, the format
# check, the Node example controller, the manual page checks, the package
# checks, the README's recipes, the analysis scripts.
test=(
  python3 libgtest-dev libgmock-dev libbenchmark-dev
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon
  clang-format nodejs groff-base man-db mandoc lintian
  libsox-fmt-all ffmpeg python3-numpy
)

case $size in
demo) packages=("${demo[@]}") ;;
package) packages=("${demo[@]}" "${package[@]}") ;;
test) packages=("${demo[@]}" "${package[@]}" "${test[@]}") ;;
*)
  echo "usage: $0 demo|package|test" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "== installing ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
