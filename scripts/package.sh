#!/usr/bin/env bash
# Builds the Debian package of Orvane Camera: build/package/packages/orvane-camera_<version>_<arch>.deb
#
#   scripts/package.sh            # then: sudo apt install ./build/package/packages/orvane-camera_*.deb
#
# A release build installed under /usr, signed with this machine's development identity; the
# package carries that identity's root certificate (never its key) as a system trust anchor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_INSTALL_PREFIX=/usr \
      -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_WERROR=ON >/dev/null
cmake --build "$build" --parallel "${JOBS:-6}"
(cd "$build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
ls "$build"/packages/*.deb
