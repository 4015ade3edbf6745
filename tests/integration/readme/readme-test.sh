#!/usr/bin/env bash
# Runs every `sh` block of the README, in order, in one shell, on a fresh clone of the source tree
# (with the working tree's uncommitted changes to tracked files), in a private environment: its own
# HOME, XDG_RUNTIME_DIR and no HOSTOS_* settings, as a newcomer's shell would be.
#
#   readme-test.sh SOURCE_DIR             run it
#   readme-test.sh SOURCE_DIR --print     only print the script it would run
#
# A block runs as it is written, line by line. An HTML comment before it, invisible in the rendered
# README, can adapt it, each with its reason:
#   <!-- readme-test: skip :: REASON -->                the block is not run
#   <!-- readme-test: skip-line TEXT :: REASON -->      lines holding TEXT are not run
#   <!-- readme-test: before COMMAND :: REASON -->      COMMAND runs first (what a user brings along)
#   <!-- readme-test: after TEXT :: wait-for COND -->   after a line holding TEXT, waits (60 s at
#                                                       most) until COND succeeds, as a person waits
#                                                       for what a background program prints
# Lines ending in \ or | continue on the next one and count as one line.
set -euo pipefail
src=$(cd "$1" && pwd)
readme=$src/README.md

emit_script() {
  local skip= skips=() befores=() afters=() in_block=0 block=0 logical= line
  echo 'set -eo pipefail'
  echo 'readme_wait() { local deadline=$((SECONDS + 60)); until eval "$1" >/dev/null 2>&1; do'
  echo '  ((SECONDS < deadline)) || { echo "readme-test: timed out waiting for: $1" >&2; exit 1; }'
  echo '  sleep 0.2; done; }'
  flush() {  # one logical line of a block
    local text=$1 s a
    for s in "${skips[@]}"; do
      if [[ $text == *"${s%% :: *}"* ]]; then
        printf 'echo %q\n' "readme-test: not run: $text (${s#* :: })"
        return
      fi
    done
    printf 'echo %q\n' "\$ $text"
    printf '%s\n' "$text"
    for a in "${afters[@]}"; do
      if [[ $text == *"${a%% :: wait-for *}"* ]]; then
        printf 'readme_wait %q\n' "${a#* :: wait-for }"
      fi
    done
  }
  while IFS= read -r line || [ -n "$line" ]; do
    if ((in_block == 0)); then
      if [[ $line =~ ^\<\!--\ readme-test:\ (.*)\ --\>$ ]]; then
        local d=${BASH_REMATCH[1]}
        case $d in
          "skip :: "*) skip=${d#skip :: } ;;
          "skip-line "*) skips+=("${d#skip-line }") ;;
          "before "*) befores+=("${d#before }") ;;
          "after "*) afters+=("${d#after }") ;;
          *) echo "readme-test: unknown directive: $d" >&2; exit 2 ;;
        esac
      elif [[ $line == '```sh' ]]; then
        in_block=1
        block=$((block + 1))
        printf 'echo %q\n' "== README block $block"
        if [ -n "$skip" ]; then printf 'echo %q\n' "readme-test: block $block not run: $skip"; fi
        local b
        for b in "${befores[@]}"; do
          if [ -n "$skip" ]; then break; fi
          printf 'echo %q\n' "readme-test: first, because ${b#* :: }: ${b%% :: *}"
          printf '%s\n' "${b%% :: *}"
        done
      fi
      continue
    fi
    if [[ $line == '```' ]]; then
      if [ -n "$logical" ] && [ -z "$skip" ]; then flush "$logical"; fi
      in_block=0 logical= skip= skips=() befores=() afters=()
      continue
    fi
    if [ -n "$skip" ]; then continue; fi
    logical=${logical:+$logical$'\n'}$line
    if [[ $line =~ (\\|\|)[[:space:]]*$ ]] && [[ ! $line =~ ^[[:space:]]*# ]]; then continue; fi
    flush "$logical"
    logical=
  done <"$readme"
  ((block > 0)) || { echo "readme-test: no sh block in $readme" >&2; exit 2; }
}

if [ "${2:-}" = --print ]; then emit_script; exit 0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/readme-test.XXXXXX")
chmod 700 "$work"
runner=
cleanup() {
  local status=$?
  # Whatever the blocks left running in the background: the runner's process group (its own,
  # from setsid), which the shell's background jobs and their children share.
  if [ -n "$runner" ]; then
    kill -TERM -- "-$runner" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$runner" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$runner" 2>/dev/null || true
  fi
  # A PipeWire session that a README block started (in a `mktemp -d` folder, under this TMPDIR)
  # and could not stop itself: its daemons run in sessions of their own, out of the runner's group.
  local session
  for session in "$work"/tmp.*/; do
    [ -f "$session/env" ] || continue
    "$work/clone/scripts/pipewire-session.sh" stop "$session" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

git clone --quiet --no-checkout "$src" "$work/clone"
git -C "$work/clone" checkout --quiet "$(git -C "$src" rev-parse HEAD)"
git -C "$src" diff --binary HEAD >"$work/changes.patch"
[ -s "$work/changes.patch" ] && git -C "$work/clone" apply "$work/changes.patch"
emit_script >"$work/readme.sh"

mkdir -m 700 "$work/home" "$work/xdg-run"
cache=$(ccache -k cache_dir 2>/dev/null || true)
cd "$work/clone"
# The runner leads a process group of its own (a background child of this shell is no group
# leader, so setsid makes it one in place): the blocks' background programs end with it.
setsid env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg-run" LANG=C.UTF-8 \
    TMPDIR="$work" CCACHE_DIR="${cache:-$work/home/.cache/ccache}" CCACHE_BASEDIR="$work/clone" \
    CCACHE_NOHASHDIR=1 ${CI:+CI=$CI} \
    bash "$work/readme.sh" </dev/null &
runner=$!
status=0
wait "$runner" || status=$?
[ "$status" -eq 0 ] && echo "readme test: 1 passed, 0 failed" || echo "readme test: 0 passed, 1 failed"
exit "$status"
