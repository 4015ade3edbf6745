#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need (non-interactive, as root).
set -euo pipefail
packages=(build-essential cmake pkg-config clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libssl-dev nlohmann-json3-dev
          libtinyxml2-dev libpng-dev libcli11-dev ffmpeg openssl ccache
          pipewire pipewire-bin wireplumber libpipewire-0.3-dev gstreamer1.0-pipewire
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
          gstreamer1.0-plugins-bad
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
          libcpp-httplib-dev libyuv-dev pipewire-v4l2 gstreamer1.0-plugins-base-apps strace
          dbus-daemon dbus-bin xdg-desktop-portal xdg-desktop-portal-gtk chromium firefox-esr)
packages+=(libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libavdevice-dev libavfilter-dev)  # the frame sources
packages+=(qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core xvfb xauth x11-utils)  # the Qt programs (approval agent, application), their window tests and the demo's screenshot under Xvfb
packages+=(help2man librsvg2-bin lintian desktop-file-utils appstream)  # the package: man pages, icons, its checks
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
