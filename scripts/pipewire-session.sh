#!/usr/bin/env bash
# Starts and stops a private PipeWire session (daemon + session manager) in a folder.
#
#   scripts/pipewire-session.sh start [--desktop] <dir>  # starts, waits until ready, prints the env
#   . <dir>/env                               # clients of this shell now reach that session
#   scripts/pipewire-session.sh stop <dir>    # stops everything it started, kills leftovers
#   scripts/pipewire-session.sh status <dir>  # exit 0 when all of it runs and the daemon answers
#   scripts/pipewire-session.sh wait-node <dir> <node.name>  # until streams may name that node
#
# Everything lives under <dir> (mode 0700): run/ (sockets), state/, cache/, config/, data/ (the XDG
# homes the daemons see, so no user or system session leaks in), the logs, the pid files and env.
# No D-Bus, no TTY and no particular working directory are needed; root is fine.
#
# --desktop makes it the session a desktop gives its applications, as browsers need it: a private
# D-Bus session bus (run/bus, configured by scripts/pipewire/dbus-session.conf, no service
# activation), the portal's permission store and xdg-desktop-portal on it, PipeWire with the portal
# module (pipewire-desktop.conf) and WirePlumber with portal access (wireplumber-desktop.conf). The
# camera permission is stored as granted for applications outside a sandbox (table "devices",
# entry "camera", application "": yes): that is what a desktop's own dialog stores when the user
# allows the camera, so the portal never waits on a dialog here. The portal offers its Camera
# interface only when an Access backend is installed (xdg-desktop-portal-gtk); that backend's
# process never runs. env then also sets DBUS_SESSION_BUS_ADDRESS and XDG_DATA_HOME (data/, where
# the permission store keeps its tables); portal.log and dbus.log hold the desktop programs' logs.
# The session manager marks each node it can link streams to: the default metadata holds
# "session.linkable" = the node's object.serial for the node's id (see `pw-metadata -n default`).
# A stream that names a node before that is refused and not linked later: wait-node waits for it.
# Settings: PW_SESSION_TIMEOUT (seconds to wait for readiness, default 10).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
confdir="$here/pipewire"
timeout_s="${PW_SESSION_TIMEOUT:-10}"
libexec=/usr/libexec

die() {
  echo "pipewire-session: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start [--desktop] <dir> | stop <dir> | status <dir> | wait-node <dir> <name>" >&2
  exit 2
}

need() {
  command -v "$1" >/dev/null 2>&1 || die "$1 not found (install it with scripts/deps.sh)"
}

desktop() { [ -e "$dir/desktop" ]; }

# The environment a client of the session needs, one VAR=value a line.
session_env() {
  cat <<EOF
XDG_RUNTIME_DIR=$dir/run
PIPEWIRE_RUNTIME_DIR=$dir/run
XDG_STATE_HOME=$dir/state
XDG_CACHE_HOME=$dir/cache
XDG_CONFIG_HOME=$dir/config
EOF
  if desktop; then
    cat <<EOF
XDG_DATA_HOME=$dir/data
DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
EOF
  fi
}

# Runs a command in the session's environment, with nothing of an outer session (D-Bus, a
# display, another PipeWire) reaching it.
in_session() {
  local vars=()
  while IFS= read -r kv; do vars+=("$kv"); done < <(session_env)
  exec_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS -u DISPLAY
            -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CURRENT_DESKTOP -u PIPEWIRE_REMOTE
            -u PIPEWIRE_CONFIG_DIR -u PIPEWIRE_CONFIG_NAME -u PIPEWIRE_CONFIG_PREFIX
            -u WIREPLUMBER_CONFIG_DIR -u WIREPLUMBER_DATA_DIR -u PIPEWIRE_DEBUG
            -u WIREPLUMBER_DEBUG "${vars[@]}")
  "${exec_env[@]}" "$@"
}

pid_alive() {
  local f="$1" pid
  [ -s "$f" ] || return 1
  pid="$(cat "$f")"
  kill -0 "$pid" 2>/dev/null
}

# The daemon answers a client (core info with the session's own socket).
daemon_answers() {
  in_session timeout 2 pw-cli info 0 2>/dev/null | grep -q 'PipeWire:Interface:Core'
}

# The session manager is connected and has published the default metadata that its policy uses.
manager_ready() {
  in_session timeout 2 pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'
}

# A name is owned on the session's bus.
bus_has() {
  in_session timeout 2 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null |
    grep -q 'boolean true'
}

# What a desktop's camera dialog stores when the user allows the camera for the applications that
# run outside a sandbox (the portal knows them all by the application id "").
grant_camera() {
  in_session timeout 5 dbus-send --session --print-reply \
    --dest=org.freedesktop.impl.portal.PermissionStore /org/freedesktop/impl/portal/PermissionStore \
    org.freedesktop.impl.portal.PermissionStore.SetPermission \
    string:devices boolean:true string:camera string: array:string:yes >/dev/null
}

wait_for() {
  local what="$1" pidfile="$2" log="$3"
  shift 3
  local deadline=$((SECONDS + timeout_s))
  until "$@"; do
    pid_alive "$pidfile" || die "$what exited while starting; last lines of $log:
$(tail -n 20 "$log" 2>/dev/null)"
    ((SECONDS < deadline)) || die "$what not ready after ${timeout_s}s; last lines of $log:
$(tail -n 20 "$log" 2>/dev/null)"
    sleep 0.05
  done
}

# Starts a daemon in its own session (it outlives this shell and its terminal, if any) and
# records its pid. env and setsid exec in place (this shell has no job control, so the child is
# no process group leader and setsid need not fork): the pid of the background job is the daemon's.
launch() {
  local pidfile="$1" log="$2" name="$3"
  shift 3
  in_session true  # fills exec_env
  (cd / && exec "${exec_env[@]}" "$@" setsid "$name" "${launch_args[@]}" </dev/null >>"$log" 2>&1) &
  echo $! >"$pidfile"
}

stop_one() {
  local what="$1" pidfile="$2" pid i
  [ -s "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "pipewire-session: $what (pid $pid) ignored SIGTERM, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

# In the reverse order of their start: the portal, the session manager, the daemon, the
# permission store, the bus.
stop_all() {
  local what
  for what in xdg-desktop-portal wireplumber pipewire xdg-permission-store dbus-daemon; do
    stop_one "$what" "$dir/$what.pid"
  done
}

start() {
  local with_desktop="$1" pwconf=pipewire.conf wpconf=wireplumber.conf
  need pipewire
  need wireplumber
  need pw-cli
  if ((with_desktop)); then
    pwconf=pipewire-desktop.conf wpconf=wireplumber-desktop.conf
    need dbus-daemon
    need dbus-send
    if [ ! -x "$libexec/xdg-desktop-portal" ] || [ ! -x "$libexec/xdg-permission-store" ]; then
      die "xdg-desktop-portal not found (install it with scripts/deps.sh)"
    fi
    [ -f /usr/share/xdg-desktop-portal/portals/gtk.portal ] ||
      die "the portal has no Access backend: install xdg-desktop-portal-gtk (scripts/deps.sh)"
  fi
  [ -f "$confdir/$pwconf" ] || die "missing $confdir/$pwconf"
  [ -f "$confdir/wireplumber/$wpconf" ] || die "missing $confdir/wireplumber/$wpconf"
  umask 077
  mkdir -p "$dir"
  chmod 0700 "$dir"
  local sub what
  for sub in run state cache config data; do
    mkdir -p "$dir/$sub"
    chmod 0700 "$dir/$sub"
  done
  for what in pipewire wireplumber xdg-desktop-portal xdg-permission-store dbus-daemon; do
    pid_alive "$dir/$what.pid" && die "a session already runs in $dir (stop it first)"
  done
  rm -f "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock" "$dir/run/pipewire-0-manager" \
        "$dir/run/pipewire-0-manager.lock" "$dir/run/bus" "$dir/desktop"

  # A start that fails part way leaves nothing running.
  trap 'stop_all' EXIT
  if ((with_desktop)); then
    touch "$dir/desktop"
    launch_args=(--nofork "--config-file=$confdir/dbus-session.conf" "--address=unix:path=$dir/run/bus")
    launch "$dir/dbus-daemon.pid" "$dir/dbus.log" dbus-daemon
    wait_for dbus-daemon "$dir/dbus-daemon.pid" "$dir/dbus.log" bus_has org.freedesktop.DBus
    launch_args=(--replace)
    launch "$dir/xdg-permission-store.pid" "$dir/portal.log" "$libexec/xdg-permission-store"
    wait_for xdg-permission-store "$dir/xdg-permission-store.pid" "$dir/portal.log" \
      bus_has org.freedesktop.impl.portal.PermissionStore
    grant_camera || die "could not store the camera permission; last lines of $dir/portal.log:
$(tail -n 20 "$dir/portal.log" 2>/dev/null)"
  fi

  launch_args=(-c "$confdir/$pwconf")
  launch "$dir/pipewire.pid" "$dir/pipewire.log" pipewire
  wait_for pipewire "$dir/pipewire.pid" "$dir/pipewire.log" daemon_answers

  # The session manager finds the session's own scripts under XDG_CONFIG_HOME.
  mkdir -p "$dir/config/wireplumber/scripts"
  cp "$confdir/wireplumber/scripts/"*.lua "$dir/config/wireplumber/scripts/"
  launch_args=(-c "$wpconf")
  launch "$dir/wireplumber.pid" "$dir/wireplumber.log" wireplumber \
    WIREPLUMBER_CONFIG_DIR="$confdir/wireplumber"
  wait_for wireplumber "$dir/wireplumber.pid" "$dir/wireplumber.log" manager_ready

  if ((with_desktop)); then
    launch_args=(--replace)
    launch "$dir/xdg-desktop-portal.pid" "$dir/portal.log" "$libexec/xdg-desktop-portal"
    wait_for xdg-desktop-portal "$dir/xdg-desktop-portal.pid" "$dir/portal.log" \
      bus_has org.freedesktop.portal.Desktop
  fi

  trap - EXIT
  session_env | sed 's/^\([A-Z_]*\)=\(.*\)$/export \1='\''\2'\''/' >"$dir/env"
  cat "$dir/env"
}

stop() {
  [ -d "$dir" ] || return 0
  stop_all
  # Anything else still bound to this session's folder (a daemon whose pid file was lost).
  local pid
  for pid in $(pgrep -x 'pipewire|wireplumber|dbus-daemon|xdg-desktop-por|xdg-permission-' \
               2>/dev/null || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$dir/run"; then
      echo "pipewire-session: killing leftover $(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid)" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$dir/env" "$dir/desktop"
}

status() {
  pid_alive "$dir/pipewire.pid" || die "pipewire not running in $dir"
  pid_alive "$dir/wireplumber.pid" || die "wireplumber not running in $dir"
  daemon_answers || die "pipewire in $dir does not answer"
  local line what
  line="running: pipewire $(cat "$dir/pipewire.pid"), wireplumber $(cat "$dir/wireplumber.pid")"
  if desktop; then
    for what in dbus-daemon xdg-permission-store xdg-desktop-portal; do
      pid_alive "$dir/$what.pid" || die "$what not running in $dir"
      line+=", $what $(cat "$dir/$what.pid")"
    done
    bus_has org.freedesktop.portal.Desktop || die "the desktop portal in $dir does not answer"
  fi
  echo "$line"
}

# Exit 0 once the session manager has marked the node named $node as linkable.
wait_node() {
  local deadline=$((SECONDS + timeout_s)) id_serial
  while ((SECONDS < deadline)); do
    # "id serial" of the node with that name, from pw-cli's listing.
    id_serial=$(in_session timeout 2 pw-cli ls Node 2>/dev/null | awk -v name="$node" '
      function value(line) { sub(/^[^"]*"/, "", line); sub(/"[^"]*$/, "", line); return line }
      $1 == "id" { id = $2 + 0; serial = ""; named = 0 }
      $1 == "object.serial" { serial = value($0) }
      $1 == "node.name" && value($0) == name { named = 1 }
      named && serial != "" { print id, serial; exit }' || true)
    if [ -n "$id_serial" ] &&
       in_session timeout 2 pw-metadata -n default 2>/dev/null |
         grep -qF "update: id:${id_serial% *} key:'session.linkable' value:'${id_serial#* }'"; then
      return 0
    fi
    sleep 0.05
  done
  die "the session manager does not know node $node after ${timeout_s}s"
}

cmd="${1:-}"
with_desktop=0
if [ "$cmd" = start ] && [ "${2:-}" = --desktop ]; then
  with_desktop=1
  set -- "$1" "${@:3}"
fi
node=
if [ "$cmd" = wait-node ] && [ $# -eq 3 ]; then
  node="$3"
  set -- "$1" "$2"
fi
[ $# -eq 2 ] || usage
[ -n "$2" ] || usage
mkdir -p "$(dirname "$2")"
dir="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
case "$cmd" in
  start) start "$with_desktop" ;;
  stop) stop ;;
  status) status ;;
  wait-node) [ -n "$node" ] || usage; wait_node ;;
  *) usage ;;
esac
