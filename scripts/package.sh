#!/usr/bin/env bash
# Builds the Debian package: out/marrowfen-audio_<version>_<arch>.deb, with
# its library dependencies computed from the binary. Install it with
#   sudo apt install ./out/marrowfen-audio_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DMARROWFEN_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)"
mkdir -p out
cpack -G DEB --config build-package/CPackConfig.cmake -B out/package >/dev/null
deb=$(ls out/package/marrowfen-audio_*.deb)
mv "$deb" out/
rm -rf out/package
echo "out/$(basename "$deb")"
