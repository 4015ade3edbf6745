#!/usr/bin/env bash
# The installed files in a scratch root, from cmake --install or from the Debian package, then the
# camera from the installed files alone: the installed daemon trusts the installed root certificate
# through the system's anchor folder (the user's folder stays empty), the installed extmanager
# activates, the user approves once (hostos-approve --wait), hostos-read sees the camera, the
# installed feedbridge takes frames from a terminal; a second daemon with a new, empty runtime
# folder (a reboot) has the camera back without activation or approval, and the units' version
# check speaks up once the bundle on disk is newer than the installed copy.
#
# The package is the one scripts/package.sh makes: the tree configured for the /usr prefix (in
# build/package-test beside BUILD_DIR, with BUILD_DIR's build type and flags, so that the compiler
# cache has it all), packed with cpack, its control fields, maintainer scripts and lintian's verdict
# checked, unpacked with dpkg-deb.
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
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 60 "$f" >&2; }; done; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

root=$work/root
if [ "$from" = --deb ]; then
  source=$(cache OrvaneCamera_SOURCE_DIR)
  type=$(cache CMAKE_BUILD_TYPE)
  upper=${type^^}
  build=$(dirname "$build")/package-test
  cmake -S "$source" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
        -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS_"$upper"="$(cache CMAKE_CXX_FLAGS_"$upper")" \
        -DCMAKE_C_FLAGS_"$upper"="$(cache CMAKE_C_FLAGS_"$upper")" -DORVANE_WERROR=ON \
        >"$work/package-build.log" 2>&1 &&
    cmake --build "$build" --parallel "${JOBS:-$(nproc)}" >>"$work/package-build.log" 2>&1 ||
    fail "the /usr build"
  (cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 || fail "cpack"
  debs=("$work"/package/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
  deb=${debs[0]}
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = orvane-camera ] || fail "package name: $(field Package)"
  for dependency in libc6 libssl3 libpipewire-0.3-0 libpng16-16 libtinyxml2 libqt6widgets6; do
    field Depends | grep -q "$dependency" || fail "no dependency on $dependency: $(field Depends)"
  done
  field Recommends | grep -q pipewire || fail "PipeWire is not recommended"
  dpkg-deb -c "$deb" | awk '{print $2}' | grep -qvx 'root/root' && fail "a file not owned by root"
  # lintian: no error, and no warning that the package does not override with its reason.
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh installs it)"
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian: $(grep -E '^[EW]: ' "$work/lintian.log" || cat "$work/lintian.log")"
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
  dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e"
else
  DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 || fail "cmake --install"
fi
prefix=$(cache CMAKE_INSTALL_PREFIX)
sysconf=$prefix/etc
[ "$prefix" = /usr ] && sysconf=/etc  # as GNUInstallDirs has it
usr=$root$prefix
bin=$usr/bin
app=$usr/lib/orvane/Orvane.app
anchors=$usr/share/hostos/trust-anchors

# ---- what is installed -------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
extension=com.orvane.camera-extension
for f in bin/hostosd bin/hostos-cameras bin/hostos-read bin/hostos-approve bin/hostos-sign \
         bin/hostos-plist bin/hostos-pipewire bin/orvane-framewriter bin/hostos-approval-agent \
         lib/orvane/extension-updates \
         lib/orvane/Orvane.app/Contents/Info.plist lib/orvane/Orvane.app/Contents/MacOS/extmanager \
         lib/orvane/Orvane.app/Contents/MacOS/feedbridge \
         lib/orvane/Orvane.app/Contents/Library/SystemExtensions/com.orvane.camera-extension.systemextension/Contents/MacOS/vcamext \
         lib/systemd/user/hostosd.service lib/systemd/user/hostos-pipewire.service \
         share/doc/orvane-camera/README.md share/doc/orvane-camera/docs/platform.md \
         share/doc/orvane-camera/copyright share/doc/orvane-camera/changelog.gz; do
  [ -f "$usr/$f" ] || fail "not installed: $f"
done
# Every program on PATH runs, says its version, and has a man page.
for f in "$bin"/*; do
  [ -x "$f" ] || fail "not executable: $f"
  name=$(basename "$f")
  [ "$("$f" --version 2>&1)" = "$name $version" ] || fail "$name --version: $("$f" --version 2>&1)"
  zcat "$usr/share/man/man1/$name.1.gz" 2>/dev/null | grep -q "^\.SH NAME" || fail "no man page for $name"
done
zcat "$usr/share/doc/orvane-camera/changelog.gz" | head -n 1 | grep -q "^orvane-camera ($version) " ||
  fail "the changelog's newest entry is not $version"
# The approval agent starts with every desktop session; the desktop application, once the bundle
# holds it, is on PATH (a link into its bundle), in the menu, with its icon and AppStream data.
autostart=$root$sysconf/xdg/autostart/hostos-approval-agent.desktop
desktop_files=("$autostart")
grep -qx 'Exec=hostos-approval-agent' "$autostart" || fail "the autostart entry does not start the agent"
if [ -e "$build/Orvane.app/Contents/MacOS/orvane-camera" ]; then
  id=$(sed -n 's/^ *<id>\(.*\)<\/id>$/\1/p' "$usr"/share/metainfo/*.metainfo.xml)
  [ "$(readlink -f "$bin/orvane-camera")" = "$(readlink -f "$app/Contents/MacOS/orvane-camera")" ] ||
    fail "orvane-camera on PATH does not lead into the bundle"
  [ "$(readlink "$bin/orvane-camera")" = ../lib/orvane/Orvane.app/Contents/MacOS/orvane-camera ] ||
    fail "orvane-camera's link is not relative: $(readlink "$bin/orvane-camera")"
  [ "$id" = "$("$bin/hostos-plist" get "$app/Contents/Info.plist" CFBundleIdentifier)" ] ||
    fail "the AppStream id $id is not the bundle's identifier"
  for f in share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
           share/icons/hicolor/scalable/apps/$id.svg; do
    [ -f "$usr/$f" ] || fail "not installed: $f"
  done
  desktop_files+=("$usr/share/applications/$id.desktop")
  appstreamcli validate-tree --no-net "$root" >"$work/appstream.log" 2>&1 ||
    fail "appstreamcli validate-tree: $(cat "$work/appstream.log")"
fi
desktop-file-validate "${desktop_files[@]}" >"$work/desktop.log" 2>&1 ||
  fail "desktop-file-validate: $(cat "$work/desktop.log")"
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
grep -qx "ExecStartPre=-$prefix/lib/orvane/extension-updates $prefix/lib/orvane/Orvane.app" \
  "$usr/lib/systemd/user/hostosd.service" || fail "hostosd.service does not check the extensions' versions"
# The package enables both user services for every user, as Debian's helper does it, and takes
# them back on removal and purge; here on the scratch root.
if [ "$from" = --deb ]; then
  maintainer() { DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=orvane-camera sh "$work/control/$1" "$2"; }
  wants=$root/etc/systemd/user/default.target.wants
  maintainer postinst configure || fail "postinst configure"
  for unit in hostosd hostos-pipewire; do
    [ "$(readlink "$wants/$unit.service")" = "/usr/lib/systemd/user/$unit.service" ] ||
      fail "$unit.service is not enabled for every user"
  done
  maintainer postrm remove || fail "postrm remove"
  [ "$(readlink "$root/etc/systemd/user/hostosd.service")" = /dev/null ] || fail "not masked on removal"
  maintainer postrm purge || fail "postrm purge"
  [ -z "$(find "$root/etc/systemd" -type l)" ] || fail "links left after purge: $(find "$root/etc/systemd" -type l)"
  grep -qx "$sysconf/xdg/autostart/hostos-approval-agent.desktop" "$work/control/conffiles" ||
    fail "the autostart entry is no conffile"
fi
# systemd's own check of the units, their programs taken from the scratch root.
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/units" "$work/xdg-run"
  for unit in hostosd hostos-pipewire; do
    sed -e "s#^ExecStart=$prefix/#ExecStart=$usr/#" -e "s#^ExecStartPre=-$prefix/#ExecStartPre=-$usr/#" \
        "$usr/lib/systemd/user/$unit.service" >"$work/units/$unit.service"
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
"$bin/hostos-approve" --wait "$extension" >"$work/approve.log" 2>&1 || fail "approval"
wait "$activate" || fail "extmanager activate failed: $(cat "$work/activate.out")"
[ "$(cat "$work/activate.out")" = '{"state":"approval-required"}
{"state":"completed"}' ] || fail "activation: $(cat "$work/activate.out")"
wait_for 10 camera_listed || fail "no camera after activation"
"$bin/hostos-read" --raw --frames 3 --quiet >"$work/frames.bgra" 2>"$work/read.log" || fail "hostos-read"
[ "$(stat -c %s "$work/frames.bgra")" -eq $((3 * 1280 * 720 * 4)) ] || fail "hostos-read: wrong size"
# Fed from a terminal as the README shows: the bundle's feedbridge by its full path, its
# acknowledgements in a file.
"$bin/orvane-framewriter" --pattern 30 | "$app/Contents/MacOS/feedbridge" stream >"$work/acks.jsonl" ||
  fail "feedbridge stream: $(tail -n 1 "$work/acks.jsonl")"
[ "$(head -n 1 "$work/acks.jsonl")" = '{"ready":true}' ] && [ "$(grep -c '^{"ack":' "$work/acks.jsonl")" -eq 30 ] ||
  fail "feedbridge's acknowledgements: $(head -c 300 "$work/acks.jsonl")"

kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
start_daemon second
wait_for 10 camera_listed || fail "the camera is not back after a restart with a new runtime folder"
! grep -q 'waits for the user' "$work/hostosd-second.log" || fail "asked for approval again"

# The units' version check: quiet while the installed copy is the bundle's version, one line once
# the bundle on disk is newer (what an upgrade of the package leaves).
check=("$usr/lib/orvane/extension-updates" "$app")
[ -z "$("${check[@]}")" ] || fail "extension-updates speaks with nothing to say: $("${check[@]}")"
installed=$HOSTOS_STATE_DIR/extensions/$extension.systemextension/Contents/Info.plist
"$bin/hostos-plist" set "$installed" CFBundleVersion 0.9 >/dev/null || fail "hostos-plist set"
said=$("${check[@]}")
[ "$(printf '%s\n' "$said" | wc -l)" -eq 1 ] &&
  [[ $said == "$extension: $app holds version $version, newer than the installed copy's 0.9;"* ]] ||
  fail "extension-updates said: $said"
echo "install test${from:+ ($from)}: 1 passed, 0 failed"
