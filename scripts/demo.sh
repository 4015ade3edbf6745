#!/usr/bin/env bash
# The camera end to end: builds everything, starts a private platform daemon, activates the camera
# extension, streams a moving numbered test picture through feedbridge while hostos-read watches the
# camera like a video application, and leaves what the camera showed in out/demo/. A private,
# desktop session (PipeWire, D-Bus and the desktop portal, no display) shows the camera to ordinary
# Linux video programs too (hostos-pipewire): GStreamer's pipewiresrc takes snapshots of it, and
# headless Chromium opens it with getUserMedia and takes a screenshot of the page showing it.
#
# Exits 0 only when every frame the camera showed was opaque black or exactly one of the pictures
# written, in order, a snapshot taken during the stream decodes to a written picture, the camera
# went back to black once the stream ended, pipewiresrc saw black and written pictures only,
# at least one of them pixel-exact, and the browser's screenshot shows a written picture. Then the
# desktop application streams a video under Xvfb; a screenshot of its window, out/demo/app.png,
# must show the camera's own picture in its preview.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/out/demo
build=$root/build/default
bin=$build/bin
frames=150   # about 5 s at the camera's 30 frames per second
first=1000   # sequence of the first test picture

step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }
fail() {
    printf '\ndemo: FAILED: %s\n' "$*" >&2
    for log in "${logs[@]}"; do
        [ -s "$log" ] && { printf -- '--- last lines of %s\n' "${log#"$root"/}" >&2; tail -n 5 "$log" >&2; }
    done
    exit 1
}
logs=()

# ---- everything this script starts is stopped on the way out, by its process id --------------
pids=()
runtime=
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local children=()
    if [ -n "${daemon_pid:-}" ]; then
        # Services the daemon started (the camera extension) are stopped with it; remember them in
        # case the daemon cannot stop them itself.
        read -r -a children <<<"$(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null | tr '\n' ' ')" || true
    fi
    for pid in "${pids[@]}" ${daemon_pid:-}; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
        local alive=0
        for pid in "${pids[@]}" ${daemon_pid:-} "${children[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        ((alive)) || break
        sleep 0.1
    done
    for pid in "${pids[@]}" ${daemon_pid:-} "${children[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    [ -n "$runtime" ] && [ -d "$runtime/pipewire" ] && scripts/pipewire-session.sh stop "$runtime/pipewire" >/dev/null 2>&1
    [ -n "$runtime" ] && rm -rf "$runtime"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "installing the Debian packages the build needs"
scripts/deps.sh </dev/null

step "configuring and building (preset default)"
cmake --preset default >/dev/null || fail "cmake --preset default did not configure"
mkdir -p "$root/out"
say "build log: out/build.log"
cmake --build --preset default --parallel "$(nproc)" >"$root/out/build.log" 2>&1 || {
    tail -n 30 "$root/out/build.log" >&2
    fail "the build failed (full log: out/build.log)"
}

camera_uid=$(sed -n 's/^CAMERA_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt")
app_name=$(sed -n 's/^APPLICATION_BUNDLE_NAME:STRING=//p' "$build/CMakeCache.txt")
app=$build/$app_name
extmanager=$app/Contents/MacOS/extmanager
feedbridge=$app/Contents/MacOS/feedbridge
missing=()
for program in "$bin/hostosd" "$bin/hostos-cameras" "$bin/hostos-read" "$bin/orvane-framewriter" "$bin/hostos-pipewire" \
               "$bin/orvane-camerapage" \
               "$extmanager" "$feedbridge" \
               "$app/Contents/Library/SystemExtensions/$camera_uid-extension.systemextension/Contents/MacOS/vcamext"; do
    [ -x "$program" ] || missing+=("${program#"$root"/}")
done
((${#missing[@]} == 0)) || fail "the build has not produced: ${missing[*]}"
have_ffmpeg=0
command -v ffmpeg >/dev/null && have_ffmpeg=1

rm -rf "$out"
mkdir -p "$out/snapshots" "$out/pipewire"

step "starting a private platform daemon"
runtime=$(mktemp -d /tmp/orvane-demo.XXXXXX)
# The demo's store of installed extensions is private too (hostosd's default is
# ${XDG_STATE_HOME:-$HOME/.local/state}/hostos, which outlives the demo).
export HOSTOS_RUNTIME_DIR=$runtime HOSTOS_STATE_DIR=$runtime/state HOSTOS_AUTO_APPROVE=1
"$bin/hostosd" >"$out/hostosd.log" 2>&1 &
daemon_pid=$!
logs+=("$out/hostosd.log")
for _ in $(seq 100); do
    "$bin/hostos-cameras" >/dev/null 2>&1 && break
    kill -0 "$daemon_pid" 2>/dev/null || fail "hostosd ended at start-up"
    sleep 0.05
done
"$bin/hostos-cameras" >/dev/null 2>&1 || fail "hostosd does not answer in $runtime"
say "hostosd (pid $daemon_pid), HOSTOS_RUNTIME_DIR=$runtime, HOSTOS_AUTO_APPROVE=1"

step "activating the camera extension: ${extmanager#"$root"/} activate"
set +e
"$extmanager" activate >"$out/extmanager.jsonl"
activate_status=$?
set -e
sed 's/^/   /' "$out/extmanager.jsonl"
((activate_status == 0)) || fail "extmanager activate ended with status $activate_status"
grep -q '"state":"completed"' "$out/extmanager.jsonl" || fail "extmanager activate did not complete"

step "asking the camera: feedbridge status"
status_line=
for _ in $(seq 100); do
    status_line=$("$feedbridge" status || true)
    [ "$status_line" = '{"installed":true,"writable":true}' ] && break
    sleep 0.1
done
say "$status_line"
[ "$status_line" = '{"installed":true,"writable":true}' ] || fail "the camera is not installed and writable"
"$bin/hostos-cameras" | sed 's/^/   /'

step "reading the camera: hostos-read (Y4M, PNG snapshots every 15 frames, statistics)"
read_args=(--uid "$camera_uid" --png-dir "$out/snapshots" --png-every 15
           --stats "$out/reader-stats.json" --log "$out/frames.jsonl")
logs+=("$out/hostos-read.log")
if ((have_ffmpeg)); then
    # The reader's Y4M goes straight into ffmpeg, which encodes the short video as it arrives.
    mkfifo "$runtime/camera.y4m"
    ffmpeg -nostdin -loglevel error -y -f yuv4mpegpipe -i "$runtime/camera.y4m" \
        -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$out/camera.mp4" \
        >"$out/ffmpeg.log" 2>&1 &
    ffmpeg_pid=$!
    pids+=("$ffmpeg_pid")
    video=$out/camera.mp4
    "$bin/hostos-read" "${read_args[@]}" --y4m >"$runtime/camera.y4m" 2>"$out/hostos-read.log" &
else
    video=$out/camera.y4m
    "$bin/hostos-read" "${read_args[@]}" --y4m >"$video" 2>"$out/hostos-read.log" &
fi
reader_pid=$!
pids+=("$reader_pid")
lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
for _ in $(seq 100); do
    [ "$(lines_of "$out/frames.jsonl")" -ge 10 ] && break
    kill -0 "$reader_pid" 2>/dev/null || fail "hostos-read ended early"
    sleep 0.05
done
[ "$(lines_of "$out/frames.jsonl")" -ge 10 ] || fail "the camera sends no frames"
say "hostos-read (pid $reader_pid) receives frames: $(head -n 1 "$out/hostos-read.log")"

step "showing the camera in a private desktop session: hostos-pipewire"
pw_dir=$runtime/pipewire
scripts/pipewire-session.sh start --desktop "$pw_dir" >/dev/null 2>"$out/pipewire-session.log" ||
    { cat "$out/pipewire-session.log" >&2; fail "the private desktop session did not start"; }
cp "$pw_dir/pipewire.log" "$pw_dir/wireplumber.log" "$pw_dir/portal.log" "$out/" 2>/dev/null || true
say "PipeWire, WirePlumber, D-Bus and xdg-desktop-portal in $pw_dir (the camera permission stored as granted)"
# Only PipeWire's clients see the session's XDG folders; the camera's own programs keep theirs.
# Run in the background only ("exec_in_pipewire program... &"): the function ends in the program,
# so $! is the program's own pid.
exec_in_pipewire() { set -a; . "$pw_dir/env"; set +a; exec "$@"; }
logs+=("$out/hostos-pipewire.log")
exec_in_pipewire "$bin/hostos-pipewire" --stats "$out/pipewire-stats.json" 2>"$out/hostos-pipewire.log" &
export_pid=$!
pids+=("$export_pid")
node=
for _ in $(seq 100); do
    node=$(sed -n 's/^.* as PipeWire node \([^ ]*\) .*$/\1/p' "$out/hostos-pipewire.log" | head -n 1)
    [ -n "$node" ] && break
    kill -0 "$export_pid" 2>/dev/null || fail "hostos-pipewire ended at start-up"
    sleep 0.05
done
[ -n "$node" ] || fail "hostos-pipewire did not publish the camera"
scripts/pipewire-session.sh wait-node "$pw_dir" "$node" 2>>"$out/pipewire-session.log" ||
    fail "the session manager does not link streams to $node"
say "$(grep -m 1 'as PipeWire node' "$out/hostos-pipewire.log")"
# An ordinary GStreamer pipeline: two snapshots a second as PNG, for as long as the demo streams.
logs+=("$out/gst-launch.log")
exec_in_pipewire gst-launch-1.0 -e pipewiresrc target-object="$node" ! video/x-raw,format=BGRA ! \
    videorate drop-only=true max-rate=2 ! videoconvert ! video/x-raw,format=RGBA ! pngenc ! \
    multifilesink location="$out/pipewire/frame-%03d.png" >"$out/gst-launch.log" 2>&1 &
gst_pid=$!
pids+=("$gst_pid")
for _ in $(seq 100); do
    [ -e "$out/pipewire/frame-000.png" ] && break
    kill -0 "$gst_pid" 2>/dev/null || fail "gst-launch-1.0 pipewiresrc ended early"
    sleep 0.05
done
[ -e "$out/pipewire/frame-000.png" ] || fail "pipewiresrc got no frame from $node"
say "gst-launch-1.0 pipewiresrc target-object=$node (pid $gst_pid) receives frames"

step "opening the camera in a browser: headless Chromium, getUserMedia"
# orvane-camerapage serves the page on 127.0.0.1 and holds the page's load event until the page has
# shown a written picture; Chromium's --screenshot is taken at the load event.
browser=$(command -v chromium || true)
browser_version=
if [ -n "$browser" ]; then
    browser_version=$("$browser" --version 2>/dev/null | head -n 1)
    logs+=("$out/browser.log" "$out/browser-page.jsonl")
    "$bin/orvane-camerapage" --first-sequence "$first" --count "$frames" --pictures 3 --hold 30 \
        >"$out/browser-page.jsonl" 2>>"$out/browser.log" &
    pids+=("$!")
    page_url=
    for _ in $(seq 100); do
        page_url=$(sed -n 's/^{"listening":"\([^"]*\)"}$/\1/p' "$out/browser-page.jsonl")
        [ -n "$page_url" ] && break
        sleep 0.05
    done
    [ -n "$page_url" ] || fail "orvane-camerapage does not listen"
    # Headless, as root without its sandbox, and with nothing that reaches for a network.
    browser_args=(--headless --enable-features=WebRtcPipeWireCamera --use-fake-ui-for-media-stream
                  --disable-gpu --disable-quic --no-first-run --disable-background-networking
                  --disable-component-update --disable-sync --hide-scrollbars
                  "--window-size=1280,720"
                  --screenshot="$out/browser.png")
    [ "$(id -u)" -eq 0 ] && browser_args+=(--no-sandbox)
    mkdir -p "$runtime/browser-home"
    # On a loaded machine the browser can look for cameras before the portal's PipeWire connection
    # is allowed to see the camera, and answers "Requested device not found": it is asked again,
    # up to three times, as a person would reload the page.
    for attempt in 1 2 3; do
        exec_in_pipewire env HOME="$runtime/browser-home" setsid "$browser" "${browser_args[@]}" \
            --user-data-dir="$runtime/browser-profile-$attempt" "$page_url" >>"$out/browser.log" 2>&1 &
        browser_pid=$!
        pids+=("$browser_pid")
        errors_before=$(grep -c '^{"error":' "$out/browser-page.jsonl" || true)
        for _ in $(seq 600); do
            grep -q '^{"track":' "$out/browser-page.jsonl" && break
            (($(grep -c '^{"error":' "$out/browser-page.jsonl" || true) > errors_before)) && break
            kill -0 "$browser_pid" 2>/dev/null || break
            sleep 0.05
        done
        grep -q '^{"track":' "$out/browser-page.jsonl" && break
        grep -q 'NotFoundError' "$out/browser-page.jsonl" || break
        kill -TERM -- "-$browser_pid" 2>/dev/null || true
        wait "$browser_pid" 2>/dev/null || true
        ((attempt < 3)) && say "the browser found no camera yet (attempt $attempt); asking again"
        sleep 1
    done
    grep -q '^{"track":' "$out/browser-page.jsonl" ||
        fail "Chromium did not get the camera: $(grep -m 1 '^{"error":' "$out/browser-page.jsonl" || echo 'no answer')"
    say "$browser_version has the camera: $(grep -m 1 '^{"track":' "$out/browser-page.jsonl" | sed 's/,"settings".*//; s/^{"track":{//')"
else
    say "chromium is not installed: no browser screenshot"
fi

step "streaming $frames test pictures: orvane-framewriter --pattern $frames --fps 30 | feedbridge stream"
logs+=("$out/feedbridge.jsonl" "$out/framewriter.log")
set +e
"$bin/orvane-framewriter" --pattern "$frames" --first-sequence "$first" --fps 30 2>"$out/framewriter.log" |
    "$feedbridge" stream >"$out/feedbridge.jsonl"
statuses=("${PIPESTATUS[@]}")
set -e
acks=$(grep -c '^{"ack":' "$out/feedbridge.jsonl" || true)
say "feedbridge: $(head -n 1 "$out/feedbridge.jsonl"), $acks acknowledgements, last line $(tail -n 1 "$out/feedbridge.jsonl")"
((statuses[0] == 0)) || fail "orvane-framewriter ended with status ${statuses[0]}"
((statuses[1] == 0)) || fail "feedbridge stream ended with status ${statuses[1]}"
[ "$(head -n 1 "$out/feedbridge.jsonl")" = '{"ready":true}' ] || fail "feedbridge printed no ready line"
expected_acks=$(seq "$first" $((first + frames - 1)) | sed 's/.*/{"ack":&}/')
[ "$(grep '^{"ack":' "$out/feedbridge.jsonl")" = "$expected_acks" ] ||
    fail "feedbridge did not acknowledge sequences $first to $((first + frames - 1)) in order"

step "reading on for a second after the stream ended"
sleep 1.2
kill -INT "$reader_pid"
wait "$reader_pid" || fail "hostos-read ended with status $?"
kill -INT "$gst_pid"
wait "$gst_pid" || fail "gst-launch-1.0 pipewiresrc ended with status $? (see out/demo/gst-launch.log)"
if [ -n "${browser_pid:-}" ]; then
    # Chromium ends by itself once it has taken the screenshot (the page holds it up to 30 s).
    for _ in $(seq 800); do kill -0 "$browser_pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$browser_pid" 2>/dev/null && { kill -TERM -- "-$browser_pid" 2>/dev/null || true; }
    wait "$browser_pid" || true
fi
kill -TERM "$export_pid"
wait "$export_pid" || fail "hostos-pipewire ended with status $?"
cp "$pw_dir/pipewire.log" "$pw_dir/wireplumber.log" "$pw_dir/portal.log" "$out/" 2>/dev/null || true
if ((have_ffmpeg)); then
    wait "$ffmpeg_pid" || fail "ffmpeg could not encode the camera's video (see out/demo/ffmpeg.log)"
fi
tail -n 5 "$out/hostos-read.log" | sed 's/^/   /'

step "the application: orvane-camera under Xvfb, streaming a video, its window in out/demo/app.png"
app_check="not run (orvane-camera, Xvfb or ffmpeg is missing)"
orvane_camera=$app/Contents/MacOS/orvane-camera
if [ -x "$orvane_camera" ] && command -v Xvfb >/dev/null && command -v xwininfo >/dev/null && ((have_ffmpeg)); then
    app_check="FAILED: see out/demo/app.log"
    logs+=("$out/app.log" "$out/xvfb.log")
    # A video whose pictures last a second each, so that a screenshot and a frame read at the
    # same moment show the same picture.
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=1 -t 8 -r 1 \
        -c:v libx264 -pix_fmt yuv420p "$runtime/app-video.mp4" ||
        fail "ffmpeg could not make the application's video"
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    display=
    for _ in $(seq 100); do
        read -r -t 0.1 -u "$display_fd" display && break
    done
    exec {display_fd}<&-
    [ -n "$display" ] || fail "Xvfb did not start (see out/demo/xvfb.log)"
    DISPLAY=:$display XDG_CONFIG_HOME=$runtime/app-config "$orvane_camera" \
        --source "$runtime/app-video.mp4" --start >"$out/app.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    say "orvane-camera (pid $app_pid) on display :$display, --source a 1280x720 H.264 video --start"
    # Streaming once the camera shows something other than black.
    for _ in $(seq 200); do
        "$bin/hostos-read" --frames 1 --quiet --log "$runtime/app-frame.jsonl" >/dev/null 2>&1 &&
            ! grep -q '"solid":"000000ff"' "$runtime/app-frame.jsonl" && break
        kill -0 "$app_pid" 2>/dev/null || fail "orvane-camera ended at start-up (see out/demo/app.log)"
        sleep 0.05
    done
    sleep 1.5  # the window shows its preview
    geometry=$(DISPLAY=:$display xwininfo -name "Orvane Camera" 2>/dev/null |
               awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width/ {w=$NF} /Height/ {h=$NF} END {print x, y, w, h}')
    read -r wx wy ww wh <<<"$geometry"
    [ -n "${wh:-}" ] || fail "the application's window is not on display :$display"
    # The window and the camera at the same moment, a few times until both show one picture.
    for attempt in 1 2 3 4 5; do
        ffmpeg -nostdin -v error -y -f x11grab -video_size "${ww}x${wh}" -i ":$display+$wx,$wy" \
            -frames:v 1 "$out/app.png"
        "$bin/hostos-read" --frames 1 --quiet --raw >"$runtime/app-camera.bgra"
        ffmpeg -nostdin -v error -y -i "$out/app.png" -f rawvideo -pix_fmt rgb24 "$runtime/app.rgb"
        # The preview is the widget painted black around the camera's picture scaled to fit it:
        # find its black bars, then compare the picture between them with the camera's frame.
        app_check=$(python3 - "$runtime/app.rgb" "$ww" "$wh" "$runtime/app-camera.bgra" <<'PY'
import math, sys
shot, w, h, camera = open(sys.argv[1], 'rb').read(), int(sys.argv[2]), int(sys.argv[3]), open(sys.argv[4], 'rb').read()
def black_run(y):
    best, start = (0, 0, 0), None
    row = shot[y * w * 3:(y + 1) * w * 3]
    for x in range(w + 1):
        dark = x < w and row[3 * x] == row[3 * x + 1] == row[3 * x + 2] == 0
        if dark and start is None: start = x
        if not dark and start is not None:
            if x - start > best[0]: best = (x - start, start, x)
            start = None
    return best
rows = [(y,) + black_run(y) for y in range(h)]
bars = [r for r in rows if r[1] >= 200]
if not bars or len(camera) != 1280 * 720 * 4:
    print("FAILED: no preview found in the window"); sys.exit()
x0, x1 = bars[0][2], bars[0][3]
top = bars[0][0]
bottom = max(r[0] for r in bars) + 1
pw, ph = x1 - x0, bottom - top
iw, ih = (pw, pw * 720 // 1280) if pw * 720 <= ph * 1280 else (ph * 1280 // 720, ph)
ox, oy = x0 + (pw - iw) // 2, top + (ph - ih) // 2
err, n = 0.0, 0
for y in range(0, ih, 2):
    cy = min(719, int((y + 0.5) * 720 / ih))
    for x in range(0, iw, 2):
        cx = min(1279, int((x + 0.5) * 1280 / iw))
        s = ((oy + y) * w + ox + x) * 3
        c = (cy * 1280 + cx) * 4
        for a, b in ((shot[s], camera[c + 2]), (shot[s + 1], camera[c + 1]), (shot[s + 2], camera[c])):
            err += (a - b) ** 2
            n += 1
psnr = 99.0 if err == 0 else 10 * math.log10(255 * 255 / (err / n))
verdict = "shows the camera's picture" if psnr >= 30 else "MISMATCH: does not show the camera's picture"
print(f"{verdict}: the preview at {ox},{oy} ({iw}x{ih}) against a frame read at the same moment, {psnr:.1f} dB")
PY
)
        case "$app_check" in MISMATCH* | FAILED*) sleep 0.3 ;; *) break ;; esac
    done
    say "app.png: $app_check"
    kill -TERM "$app_pid"
    wait "$app_pid" || fail "orvane-camera ended with status $? at SIGTERM"
    kill -TERM "$xvfb_pid"
    wait "$xvfb_pid" || true
fi

step "checking what the camera showed"
"$bin/orvane-framewriter" --pattern "$frames" --first-sequence "$first" --hashes >"$out/expected-hashes.txt"
# Classifies every frame of the reader's log: a written picture (by its pixel hash), opaque black, or
# anything else. Prints "frame kind sequence" per frame.
awk '
    FNR == NR { sequence[$2] = $1; next }
    {
        match($0, /"frame":[0-9]+/); frame = substr($0, RSTART + 8, RLENGTH - 8)
        match($0, /"fnv1a64":"[0-9a-f]+"/); hash = substr($0, RSTART + 11, RLENGTH - 12)
        if (hash in sequence) print frame, "picture", sequence[hash]
        else if ($0 ~ /"solid":"000000ff"/) print frame, "black", "-"
        else print frame, "other", "-"
    }' "$out/expected-hashes.txt" "$out/frames.jsonl" >"$out/frames-seen.txt"
seen=$(wc -l <"$out/frames-seen.txt")
pictures=$(awk '$2 == "picture"' "$out/frames-seen.txt" | wc -l)
distinct=$(awk '$2 == "picture" { print $3 }' "$out/frames-seen.txt" | sort -u | wc -l)
others=$(awk '$2 == "other"' "$out/frames-seen.txt" | wc -l)
black_before=$(awk '$2 == "picture" { exit } $2 == "black" { n++ } END { print n + 0 }' "$out/frames-seen.txt")
black_after=$(awk '$2 == "picture" { n = 0; next } $2 == "black" { n++ } END { print n + 0 }' "$out/frames-seen.txt")
out_of_order=$(awk '$2 == "picture" { if ($3 < last) n++; last = $3 } END { print n + 0 }' "$out/frames-seen.txt")
last_kind=$(tail -n 1 "$out/frames-seen.txt" | cut -d' ' -f2)

kind_of() { awk -v f="$((10#$1))" '$1 == f { print $2 " " $3 }' "$out/frames-seen.txt"; }
snapshot_picture=
snapshot_last=
for png in "$out"/snapshots/frame-*.png; do
    [ -e "$png" ] || continue
    index=$(basename "$png" .png); index=${index#frame-}
    read -r kind sequence <<<"$(kind_of "$index")"
    [ "$kind" = picture ] && [ -z "$snapshot_picture" ] && snapshot_picture="$png $sequence"
    snapshot_last="$png $kind"
done
snapshot_check="not decoded (no ffmpeg)"
if [ -n "$snapshot_picture" ] && ((have_ffmpeg)); then
    # Decode the PNG file itself and compare its pixels with the picture that was written.
    read -r png sequence <<<"$snapshot_picture"
    decoded=$(ffmpeg -nostdin -loglevel error -i "$png" -f rawvideo -pix_fmt bgra - |
              "$bin/orvane-framewriter" --raw --hashes | cut -d' ' -f2)
    wanted=$(awk -v s="$sequence" '$1 == s { print $2 }' "$out/expected-hashes.txt")
    if [ "$decoded" = "$wanted" ]; then snapshot_check="decodes pixel-exact to test picture $sequence"
    else snapshot_check="MISMATCH: decodes to hash $decoded, test picture $sequence has $wanted"; fi
fi

# The PipeWire snapshots, decoded and classified like the reader's frames.
pw_black=0 pw_pictures=0 pw_others=0 pw_exact=
((have_ffmpeg)) && black_hash=$(ffmpeg -nostdin -loglevel error -f lavfi -i color=black:size=1280x720 \
    -frames:v 1 -f rawvideo -pix_fmt bgra - | "$bin/orvane-framewriter" --raw --hashes | cut -d' ' -f2)
for png in "$out"/pipewire/frame-*.png; do
    [ -e "$png" ] && ((have_ffmpeg)) || continue
    hash=$(ffmpeg -nostdin -loglevel error -i "$png" -f rawvideo -pix_fmt bgra - |
           "$bin/orvane-framewriter" --raw --hashes | cut -d' ' -f2)
    sequence=$(awk -v h="$hash" '$2 == h { print $1 }' "$out/expected-hashes.txt")
    if [ -n "$sequence" ]; then
        pw_pictures=$((pw_pictures + 1))
        [ -z "$pw_exact" ] && pw_exact="pipewire/$(basename "$png") decodes pixel-exact to test picture $sequence"
    elif [ "$hash" = "$black_hash" ]; then
        pw_black=$((pw_black + 1))
    else
        pw_others=$((pw_others + 1))
    fi
done
pw_sent=$(sed -n 's/^ *"sent": *\([0-9]*\).*/\1/p' "$out/pipewire-stats.json" | head -n 1)

# The browser's screenshot, decoded and matched against the written pictures (browsers convert the
# camera's pictures, so by PSNR: at least 35 dB to exactly one of them).
browser_check="none taken (chromium is not installed)"
if [ -n "$browser" ]; then
    browser_check="MISSING: Chromium saved no out/demo/browser.png"
    if [ -s "$out/browser.png" ] && ((have_ffmpeg)); then
        set +e
        match=$(ffmpeg -nostdin -loglevel error -i "$out/browser.png" -f rawvideo -pix_fmt rgba - |
                "$bin/orvane-camerapage" --match - --first-sequence "$first" --count "$frames" 2>&1)
        set -e
        picture=$(sed -n 's/^.*"kind":"picture".*"picture":\([0-9]*\).*$/\1/p' <<<"$match")
        psnr=$(sed -n 's/^.*"psnr":\([0-9.]*\).*$/\1/p' <<<"$match")
        if [ -n "$picture" ]; then browser_check="browser.png shows test picture $picture ($psnr dB)"
        else browser_check="MISMATCH: browser.png shows no written picture: $match"; fi
    elif [ -s "$out/browser.png" ]; then
        browser_check="browser.png saved, not checked (no ffmpeg)"
    fi
    canvases=$(grep -c '"kind":"picture"' "$out/browser-page.jsonl" || true)
fi

ms_of() { sed -n "s/^ *$1 *//p" "$out/hostos-read.log" | tail -n 1; }
fps=$(sed -n 's/^.*frames: [0-9]* in [0-9.]* s, \([0-9.]*\) fps.*/\1/p' "$out/hostos-read.log" | tail -n 1)
{
    echo "Orvane Camera demo, $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "frames written:        $frames (orvane-framewriter --pattern, sequences $first to $((first + frames - 1)), paced at 30 fps)"
    echo "frames acknowledged:   $acks (feedbridge stream)"
    echo "frames seen by reader: $seen (hostos-read): $black_before black, then $pictures test pictures ($distinct of $frames distinct), then $black_after black; $others other"
    echo "reader frame rate:     ${fps:-?} fps"
    echo "arrival interval:      $(ms_of interval)"
    echo "tick lateness:         $(ms_of 'tick lateness')"
    echo "latency:               $(ms_of latency)  (arrival at the reader minus the frame's presentation time)"
    shown=${snapshot_picture%% *}
    echo "snapshot of the test:  ${snapshot_picture:+${shown#"$out"/} (test picture ${snapshot_picture##* }), }$snapshot_check"
    shown=${snapshot_last% *}
    echo "last snapshot:         ${snapshot_last:+${shown#"$out"/} (${snapshot_last##* })}"
    echo "video:                 ${video#"$root"/}"
    echo "PipeWire node:         $node (hostos-pipewire sent ${pw_sent:-?} frames)"
    echo "pipewiresrc snapshots: $((pw_black + pw_pictures + pw_others)) in pipewire/: $pw_black black, $pw_pictures test pictures, $pw_others other; ${pw_exact:-none shows a test picture}"
    echo "application:           out/demo/app.png $app_check"
    echo "browser:               ${browser_version:-none}${browser:+: getUserMedia, ${canvases:-0} canvases matched written pictures; }$browser_check"
} >"$out/summary.txt"

problems=()
((others == 0)) || problems+=("$others frames were neither black nor a written picture")
# How many of the pictures the reader catches depends on the machine's load (the camera shows the
# latest at each tick, and a slow reader drops frames); the summary gives the count.
((distinct >= 1)) || problems+=("no written picture reached the reader")
((out_of_order == 0)) || problems+=("$out_of_order pictures came out of order")
((black_before > 0)) || problems+=("no black before the stream")
((black_after > 0)) && [ "$last_kind" = black ] || problems+=("the camera did not go black after the stream")
[ -n "$snapshot_picture" ] || problems+=("no snapshot shows a test picture")
case "$snapshot_check" in MISMATCH*) problems+=("the snapshot's pixels differ from the picture written") ;; esac
[ "${snapshot_last##* }" = black ] || problems+=("the last snapshot is not black")
((pw_others == 0)) || problems+=("$pw_others PipeWire snapshots are neither black nor a written picture")
[ -n "$pw_exact" ] || ((!have_ffmpeg)) || problems+=("no PipeWire snapshot shows a test picture")
case "$browser_check" in MISSING* | MISMATCH*) problems+=("the browser's screenshot shows no written picture") ;; esac
case "$app_check" in MISMATCH* | FAILED*) problems+=("the application's preview does not show the camera's picture") ;; esac
if ((${#problems[@]})); then
    echo "result:                FAILED: ${problems[*]}" >>"$out/summary.txt"
else
    echo "result:                PASSED: the camera showed exactly what was written, then black, also through PipeWire and in a browser" >>"$out/summary.txt"
fi
sed 's/^/   /' "$out/summary.txt"
((${#problems[@]} == 0)) || fail "${problems[*]}"
step "done: out/demo/ holds summary.txt, snapshots/, ${video#"$out"/} and the logs"
