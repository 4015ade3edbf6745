#!/usr/bin/env bash
# Builds the Debian package of Orvane Camera: build/package/packages/orvane-camera_<version>_<arch>.deb
#
#   scripts/package.sh            # then: sudo apt install ./build/package/packages/orvane-camera_*.deb
#
# A release build installed under /usr, with the hardening Debian builds its packages with (stack
# protector, fortified libc calls, read-only relocations bound at start), signed with this
# machine's development identity; the package carries that identity's root certificate (never its
# key) as a system trust anchor. lintian's verdict on the package is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/package
# Fortified glibc marks read and write as results-must-be-used; the platform's wake-up writes to
# event descriptors drop theirs on purpose, so that warning stays off here.
hardening="-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security -Wno-unused-result"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_CXX_FLAGS="$hardening" -DCMAKE_C_FLAGS="$hardening" \
      -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" -DCMAKE_INSTALL_PREFIX=/usr \
      -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_WERROR=ON >/dev/null
cmake --build "$build" --parallel "${JOBS:-6}"
(cd "$build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
deb=$(ls "$build"/packages/*.deb)
echo "$deb"
if command -v lintian >/dev/null; then
  lintian "$deb" || true  # what it says is worth reading; the package test fails on it
fi
