#!/usr/bin/env bash
# Where the sink stream's cycle goes: uprobes on vcamext's consumption loop and on the daemon's
# consume handling while bench_pipeline feeds feedbridge as fast as it reads, then the medians of
# each step of one cycle. Needs root and perf (linux-perf); the probes are removed at the end.
#
#   bench/pipeline/sink-cycle-probes.sh [build dir, default build/default] [rate seconds, default 10]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-10}
bin=$(cd "$build/bin" && pwd)
out=$(mktemp -d)
trap 'perf probe -q -d "sinkcycle:*" 2>/dev/null || true; rm -rf "$out"' EXIT

# The address of a function of the binary by the start of its mangled name.
address() { nm "$1" | awk -v s="$2" '!found && ($2 == "T" || $2 == "t") && index($3, s) == 1 && $3 !~ /cold/ { print "0x" $1; found = 1 }'; }
probe() { perf probe -q -x "$1" -a "sinkcycle:$2=$3"; }

v=$bin/vcamext d=$bin/hostosd
probe "$v" consume "$(address "$v" _ZN6orvane12CameraStream7consumeEm)"
consumed=$(address "$v" _ZN6orvane12CameraStream8consumedEm)
probe "$v" consumed "$consumed"
probe "$v" consumedReturn "$consumed%return"
probe "$v" mapped "$(address "$v" _ZN4cmio6detail16DaemonConnection14sampleFromWire)"
probe "$v" completion "$(address "$v" _ZNSt17_Function_handlerIFvSt10shared_ptrIN2cm18SampleBufferObjectEEmjbSt8optionalIN2ns5ErrorEEEZN6orvane12CameraStream7consumeEmEUlS3_mjbS7_E_E9_M_invoke)"
probe "$d" daemonConsume "$(address "$d" _ZN7hostosd10CameraHost7consumeEm)"
probe "$d" daemonDeliver "$(address "$d" _ZN7hostosd10CameraHost7deliverEm)"

perf record -q -o "$out/perf.data" -e 'sinkcycle:*' -- "$bin/bench_pipeline" --rate-seconds "$seconds" \
    --latency-frames 30 --cpu-seconds 1 --window-seconds 1 --memory-seconds 5 --no-anchors |
    grep -E "=> (acknowledged|sink cycle|delayed)"
perf script -i "$out/perf.data" -F time,event 2>/dev/null >"$out/events.txt"

python3 - "$out/events.txt" <<'EOF'
import re, statistics, sys
events = []
for line in open(sys.argv[1]):
    m = re.search(r'(\d+\.\d+):\s+sinkcycle:(\w+)', line)
    if m:
        events.append((float(m.group(1)), m.group(2)))
def spans(a, b, offset=0.0):
    out, start = [], None
    for t, e in events:
        if e == a:
            start = t
        elif e == b and start is not None:
            if t - start < 0.1:
                out.append((t - start) * 1e3 - offset)
            start = None
    return out
rows = [
    ("vcamext consumed(): the answer handled (ms)", spans("consumed", "consumedReturn__return")),
    ("delayed request lateness: consumed() returned -> consume() - 33.333 ms",
     spans("consumedReturn__return", "consume", 1e3 / 30)),
    ("consume() -> daemon has the request", spans("consume", "daemonConsume")),
    ("daemon: request -> buffer delivered", spans("daemonConsume", "daemonDeliver")),
    ("daemon delivered -> vcamext reader has the answer", spans("daemonDeliver", "mapped")),
    ("reader: answer -> completion (surface mapped)", spans("mapped", "completion")),
    ("completion (reader thread) -> consumed() (main queue)", spans("completion", "consumed")),
    ("request -> answered (consume() -> completion)", spans("consume", "completion")),
]
for name, values in rows:
    if values:
        values.sort()
        print(f"  {name:72s} n={len(values):4d} median {statistics.median(values):.3f} ms"
              f"  p90 {values[int(len(values) * 0.9)]:.3f} ms")
EOF
