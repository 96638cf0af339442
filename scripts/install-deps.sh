#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config python3
  libpulse-dev libsndfile1-dev libsoxr-dev libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon
  sox libsox-fmt-all espeak-ng clang-format
  nodejs groff-base man-db mandoc dpkg-dev file
  python3-numpy
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
