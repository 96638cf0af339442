#!/usr/bin/env bash
# Builds the Debian package: out/marrowfen-audio_<version>_<arch>.deb, with
# its library dependencies computed from the binary. Install it with
#   sudo apt install ./out/marrowfen-audio_*.deb
# The build comes from DIR (build-demo unless given, as scripts/demo.sh
# leaves it), reused when it is up to date. Its Maintainer and Homepage
# fields are the CMake settings MARROWFEN_MAINTAINER and MARROWFEN_HOMEPAGE.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-demo}
bash scripts/install-deps.sh package
bash scripts/build-recorder.sh "$dir"
mkdir -p out
rm -rf out/package
cpack -G DEB --config "$dir/CPackConfig.cmake" -B out/package >/dev/null
deb=$(ls out/package/marrowfen-audio_*.deb)
mv "$deb" out/
rm -rf out/package
echo "out/$(basename "$deb")"
