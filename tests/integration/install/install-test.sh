#!/usr/bin/env bash
# The installed files in a scratch root, from cmake --install or from the Debian package (built
# from the same tree with cpack, its control fields checked, unpacked with dpkg-deb), then the
# camera from the installed files alone: the installed daemon trusts the installed root certificate through the
# system's anchor folder (the user's folder stays empty), the installed extmanager activates, the
# user approves once, hostos-read sees the camera; a second daemon with a new, empty runtime folder
# (a reboot) has the camera back without activation or approval.
#
#   install-test.sh BUILD_DIR [--deb]
set -euo pipefail
build=$(cd "$1" && pwd)
from=${2:-}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}

root=$work/root
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$from" = --deb ]; then
  (cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 || fail "cpack"
  debs=("$work"/package/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
  deb=${debs[0]}
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = orvane-camera ] || fail "package name: $(field Package)"
  for dependency in libc6 libssl3 libpipewire-0.3-0 libpng16-16 libtinyxml2; do
    field Depends | grep -q "$dependency" || fail "no dependency on $dependency: $(field Depends)"
  done
  field Recommends | grep -q pipewire || fail "PipeWire is not recommended"
  dpkg-deb -c "$deb" | awk '{print $2}' | grep -qvx 'root/root' && fail "a file not owned by root"
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
else
  DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 || fail "cmake --install"
fi
usr=$root$prefix
bin=$usr/bin
app=$usr/lib/orvane/Orvane.app
anchors=$usr/share/hostos/trust-anchors

# ---- what is installed -------------------------------------------------------------------------
for f in bin/hostosd bin/hostos-cameras bin/hostos-read bin/hostos-approve bin/hostos-sign \
         bin/hostos-plist bin/hostos-pipewire bin/orvane-framewriter \
         lib/orvane/Orvane.app/Contents/Info.plist lib/orvane/Orvane.app/Contents/MacOS/extmanager \
         lib/orvane/Orvane.app/Contents/MacOS/feedbridge \
         lib/orvane/Orvane.app/Contents/Library/SystemExtensions/com.orvane.camera-extension.systemextension/Contents/MacOS/vcamext \
         lib/systemd/user/hostosd.service lib/systemd/user/hostos-pipewire.service \
         share/doc/orvane-camera/README.md share/doc/orvane-camera/docs/platform.md; do
  [ -f "$usr/$f" ] || fail "not installed: $f"
done
for f in "$bin"/*; do [ -x "$f" ] || fail "not executable: $f"; done
# The signed executables are the build's, byte for byte, and valid under the installed anchor.
for f in Contents/MacOS/extmanager Contents/MacOS/feedbridge \
         Contents/Library/SystemExtensions/com.orvane.camera-extension.systemextension/Contents/MacOS/vcamext; do
  cmp -s "$build/Orvane.app/$f" "$app/$f" || fail "changed by the installation: $f"
  HOSTOS_TRUST_ANCHORS=$anchors "$bin/hostos-sign" verify "$app/$f" | grep -qx 'valid: yes' ||
    fail "not valid under the installed anchor: $f"
done
# One root certificate, the build's, and no key anywhere.
pems=("$anchors"/*.pem)
[ ${#pems[@]} -eq 1 ] || fail "expected one anchor, found ${#pems[@]}"
[ -f "$build/trust-anchors/$(basename "${pems[0]}")" ] || fail "the anchor is not the build's root"
openssl x509 -in "${pems[0]}" -noout 2>/dev/null || fail "the anchor is no certificate"
! grep -rlq 'PRIVATE KEY' "$root" || fail "a private key was installed"
# The units run the installed programs, restart them on failure, and order the export after PipeWire.
for unit in hostosd hostos-pipewire; do
  file=$usr/lib/systemd/user/$unit.service
  grep -qx "ExecStart=$prefix/bin/$unit" "$file" || fail "$unit.service does not start $prefix/bin/$unit"
  grep -qx 'Restart=on-failure' "$file" || fail "$unit.service is not restarted on failure"
  grep -qx 'WantedBy=default.target' "$file" || fail "$unit.service cannot be enabled"
done
grep -q '^After=.*pipewire.service' "$usr/lib/systemd/user/hostos-pipewire.service" ||
  fail "hostos-pipewire.service does not follow PipeWire"
grep -qx 'Environment=HOSTOS_STATE_DIR=%S/hostos' "$usr/lib/systemd/user/hostosd.service" ||
  fail "hostosd.service keeps no state across logins"
# systemd's own check of the units, their programs taken from the scratch root.
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/units" "$work/xdg-run"
  for unit in hostosd hostos-pipewire; do
    sed "s#^ExecStart=$prefix/#ExecStart=$usr/#" "$usr/lib/systemd/user/$unit.service" >"$work/units/$unit.service"
  done
  XDG_RUNTIME_DIR=$work/xdg-run systemd-analyze verify --user "$work/units/hostosd.service" \
      "$work/units/hostos-pipewire.service" >"$work/units.log" 2>&1 || fail "systemd-analyze verify"
  [ ! -s "$work/units.log" ] || fail "systemd-analyze verify: $(cat "$work/units.log")"
fi

# ---- the camera from the installed files -------------------------------------------------------
mkdir -p "$work/home/.config" "$work/state"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export HOSTOS_SYSTEM_TRUST_ANCHORS=$anchors HOSTOS_STATE_DIR=$work/state/hostos
unset HOSTOS_TRUST_ANCHORS HOSTOS_AUTO_APPROVE
start_daemon() {  # start_daemon NAME: a daemon in a new, empty runtime folder
  export HOSTOS_RUNTIME_DIR=$work/run-$1
  "$bin/hostosd" 2>"$work/hostosd-$1.log" &
  pids+=($!)
  wait_for 10 test -S "$HOSTOS_RUNTIME_DIR/hostosd.sock" || fail "hostosd did not start"
}
camera_listed() { "$bin/hostos-cameras" 2>/dev/null | grep -q 'Orvane Camera'; }

start_daemon first
"$app/Contents/MacOS/extmanager" activate >"$work/activate.out" 2>"$work/activate.log" &
activate=$!
pids+=($activate)
wait_for 20 grep -q '"approval-required"' "$work/activate.out" || fail "no approval asked"
team=$("$bin/hostos-approve" list | sed -n 's/^waiting .* team \([A-Za-z0-9]*\) pid .*/\1/p')
[ -n "$team" ] || fail "nothing waits for approval"
"$bin/hostos-approve" "$team" >/dev/null || fail "approval"
wait "$activate" || fail "extmanager activate failed: $(cat "$work/activate.out")"
grep -qx '{"state":"completed"}' "$work/activate.out" || fail "activation: $(cat "$work/activate.out")"
wait_for 10 camera_listed || fail "no camera after activation"
"$bin/hostos-read" --raw --frames 3 --quiet >"$work/frames.bgra" 2>"$work/read.log" || fail "hostos-read"
[ "$(stat -c %s "$work/frames.bgra")" -eq $((3 * 1280 * 720 * 4)) ] || fail "hostos-read: wrong size"

kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
start_daemon second
wait_for 10 camera_listed || fail "the camera is not back after a restart with a new runtime folder"
! grep -q 'waits for the user' "$work/hostosd-second.log" || fail "asked for approval again"
echo "install test${from:+ ($from)}: 1 passed, 0 failed"
