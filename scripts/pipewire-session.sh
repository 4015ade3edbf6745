#!/usr/bin/env bash
# Starts and stops a private, headless PipeWire session (daemon + session manager) in a folder.
#
#   scripts/pipewire-session.sh start <dir>   # starts, waits until ready, prints the environment
#   . <dir>/env                               # clients of this shell now reach that session
#   scripts/pipewire-session.sh stop <dir>    # stops both, kills leftovers
#   scripts/pipewire-session.sh status <dir>  # exit 0 when both run and the daemon answers
#
# Everything lives under <dir> (mode 0700): run/ (sockets), state/, cache/, config/ (the XDG homes
# the daemons see, so no user or system session leaks in), pipewire.log, wireplumber.log, the pid
# files and env. No D-Bus, no TTY and no particular working directory are needed; root is fine.
# Settings: PW_SESSION_TIMEOUT (seconds to wait for readiness, default 10).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
confdir="$here/pipewire"
timeout_s="${PW_SESSION_TIMEOUT:-10}"

die() {
  echo "pipewire-session: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start|stop|status <dir>" >&2
  exit 2
}

need() {
  command -v "$1" >/dev/null 2>&1 || die "$1 not found (install it with scripts/deps.sh)"
}

# The environment a client of the session needs, one VAR=value a line.
session_env() {
  cat <<EOF
XDG_RUNTIME_DIR=$dir/run
PIPEWIRE_RUNTIME_DIR=$dir/run
XDG_STATE_HOME=$dir/state
XDG_CACHE_HOME=$dir/cache
XDG_CONFIG_HOME=$dir/config
EOF
}

# Runs a command in the session's environment, with nothing of an outer session (D-Bus, a
# display, another PipeWire) reaching it.
in_session() {
  local vars=()
  while IFS= read -r kv; do vars+=("$kv"); done < <(session_env)
  exec_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS -u DISPLAY
            -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE -u PIPEWIRE_CONFIG_DIR -u PIPEWIRE_CONFIG_NAME
            -u PIPEWIRE_CONFIG_PREFIX -u WIREPLUMBER_CONFIG_DIR -u WIREPLUMBER_DATA_DIR
            -u PIPEWIRE_DEBUG -u WIREPLUMBER_DEBUG "${vars[@]}")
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

start() {
  need pipewire
  need wireplumber
  need pw-cli
  [ -f "$confdir/pipewire.conf" ] || die "missing $confdir/pipewire.conf"
  [ -f "$confdir/wireplumber/wireplumber.conf" ] || die "missing $confdir/wireplumber/wireplumber.conf"
  umask 077
  mkdir -p "$dir"
  chmod 0700 "$dir"
  local sub
  for sub in run state cache config; do
    mkdir -p "$dir/$sub"
    chmod 0700 "$dir/$sub"
  done
  if pid_alive "$dir/pipewire.pid" || pid_alive "$dir/wireplumber.pid"; then
    die "a session already runs in $dir (stop it first)"
  fi
  rm -f "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock" "$dir/run/pipewire-0-manager" \
        "$dir/run/pipewire-0-manager.lock"

  # A start that fails part way leaves nothing running.
  trap 'stop_one wireplumber "$dir/wireplumber.pid"; stop_one pipewire "$dir/pipewire.pid"' EXIT
  launch_args=(-c "$confdir/pipewire.conf")
  launch "$dir/pipewire.pid" "$dir/pipewire.log" pipewire
  wait_for pipewire "$dir/pipewire.pid" "$dir/pipewire.log" daemon_answers

  launch_args=(-c wireplumber.conf)
  launch "$dir/wireplumber.pid" "$dir/wireplumber.log" wireplumber \
    WIREPLUMBER_CONFIG_DIR="$confdir/wireplumber"
  wait_for wireplumber "$dir/wireplumber.pid" "$dir/wireplumber.log" manager_ready

  trap - EXIT
  session_env | sed 's/^\([A-Z_]*\)=\(.*\)$/export \1='\''\2'\''/' >"$dir/env"
  cat "$dir/env"
}

stop() {
  [ -d "$dir" ] || return 0
  stop_one wireplumber "$dir/wireplumber.pid"
  stop_one pipewire "$dir/pipewire.pid"
  # Anything else still bound to this session's socket folder (a daemon whose pid file was lost).
  local pid
  for pid in $(pgrep -x 'pipewire|wireplumber' 2>/dev/null || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "PIPEWIRE_RUNTIME_DIR=$dir/run"; then
      echo "pipewire-session: killing leftover $(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid)" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$dir/env"
}

status() {
  pid_alive "$dir/pipewire.pid" || die "pipewire not running in $dir"
  pid_alive "$dir/wireplumber.pid" || die "wireplumber not running in $dir"
  daemon_answers || die "pipewire in $dir does not answer"
  echo "running: pipewire $(cat "$dir/pipewire.pid"), wireplumber $(cat "$dir/wireplumber.pid")"
}

[ $# -eq 2 ] || usage
cmd="$1"
[ -n "$2" ] || usage
mkdir -p "$(dirname "$2")"
dir="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
case "$cmd" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) usage ;;
esac
