#!/usr/bin/env bash
# Every benchmark of two checkouts side by side: each binary runs in the old tree, then in the new
# one (the order swaps from one binary to the next so that neither side always meets the other's
# leftovers), with repetitions, and one table per binary prints min/median of every figure (wall,
# CPU and the benchmarks' own counters) with the new/old ratio of the medians. Figures that exist
# in one tree only are printed with that side alone. The load average is logged around each run.
#   bench/compare.sh OLD_ROOT NEW_ROOT [binary ...]
# Both trees must be built with BENCH=ON in $BUILD (default build-bench). Environment:
#   REPS (3), OUT (a fresh temporary folder, kept), IDLE_SECONDS (30, for window_idle.sh; 0 skips),
#   TIMEOUT (900: seconds per binary and side, after which the run is ended and reported),
#   ARGS_<binary> (more arguments for that binary, e.g. ARGS_input_bench=--benchmark_filter=-BM_X).
# Needs npm ci in tests/peers (ws_bench's server) and tests/s3 (large_upload_bench).
set -uo pipefail
[ $# -ge 2 ] || { sed -n 2,10p "$0" >&2; exit 2; }
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
shift 2
build=${BUILD:-build-bench}
reps=${REPS:-3}
idle=${IDLE_SECONDS:-30}
limit=${TIMEOUT:-900}
out=${OUT:-$(mktemp -d)}
mkdir -p "$out/old" "$out/new"
here=$(cd "$(dirname "$0")" && pwd)

bins=("$@")
if [ ${#bins[@]} -eq 0 ]; then
  bins=(agent_dispatch_bench exec_bench input_bench proto_bench ws_bench updater_bench
        window_bench inputlat_bench screen_bench webrtc_bench large_upload_bench)
fi

load() { echo "$(date +%T) $1 load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/load.log"; }

# The node ws server ws_bench sends to, shared by both sides (started from the new tree).
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; }
trap cleanup EXIT
url=
if printf '%s\n' "${bins[@]}" | grep -qx ws_bench; then
  node "$new/tests/peers/bench_server.js" >"$out/ws-port" &
  server=$!
  for _ in $(seq 100); do grep -q PORT "$out/ws-port" 2>/dev/null && break; sleep 0.1; done
  url="ws://127.0.0.1:$(awk '{print $2}' "$out/ws-port")/"
fi

runOne() {  # side root binary
  local side=$1 root=$2 bin=$3
  local exe=$root/$build/bench/$bin
  if [ ! -x "$exe" ]; then
    echo "$bin: not in the $side tree" >>"$out/skipped.log"
    return
  fi
  local wrap=() envs=("SOURCE_ROOT=$root")
  case $bin in
    inputlat_bench | screen_bench | webrtc_bench) wrap=("$root/scripts/with-xvfb") ;;
    ws_bench) envs+=("WS_BENCH_URL=$url") ;;
  esac
  local extra=ARGS_$bin
  load "$side $bin start"
  # shellcheck disable=SC2086  # ARGS_<binary> may hold several words
  timeout --kill-after=10 "$limit" env "${envs[@]}" "${wrap[@]}" "$exe" ${!extra:-} --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=false --benchmark_format=json \
    --benchmark_out="$out/$side/$bin.json" --benchmark_out_format=json \
    >/dev/null 2>"$out/$side/$bin.err"
  local status=$?
  [ $status -eq 124 ] && echo "$bin ($side): still running after $limit s, ended" >>"$out/skipped.log"
  [ $status -ne 0 ] && [ $status -ne 124 ] && echo "$bin ($side): exit $status" >>"$out/skipped.log"
  load "$side $bin end"
}

flip=0
for bin in "${bins[@]}"; do
  if [ $flip -eq 0 ]; then runOne old "$old" "$bin"; runOne new "$new" "$bin"
  else runOne new "$new" "$bin"; runOne old "$old" "$bin"; fi
  flip=$((1 - flip))
  # node's own ws client against the same server: the anchor of the send figure.
  if [ "$bin" = ws_bench ] && [ -n "$url" ]; then
    load "node ws client start"
    node "$new/tests/peers/bench_client.js" "$url" 2000 204800 >"$out/node_ws_client.json" 2>/dev/null
    load "node ws client end"
  fi
done

if [ "$idle" != 0 ]; then
  for side in old new; do
    root=$old; [ $side = new ] && root=$new
    load "$side window_idle start"
    [ -x "$root/$build/agent-win/support-agent" ] &&
      "$root/bench/window_idle.sh" "$root/$build" "$idle" >"$out/$side/window_idle.txt" 2>&1
    load "$side window_idle end"
  done
fi

node "$here/compare_tables.js" "$out" "${bins[@]}"
[ -s "$out/node_ws_client.json" ] && { echo; echo "node's own ws client (the send figure's anchor): $(cat "$out/node_ws_client.json")"; }
for side in old new; do
  [ -s "$out/$side/window_idle.txt" ] && { echo; echo "window_idle.sh ($side):"; cat "$out/$side/window_idle.txt"; }
done
echo
echo "load average during the runs (1, 5, 15 min):"
cat "$out/load.log"
[ -s "$out/skipped.log" ] && { echo; echo "not run or failed:"; cat "$out/skipped.log"; }
for side in old new; do
  for f in "$out/$side"/*.err; do
    grep -l "error_message\|ERROR" "$f" >/dev/null 2>&1 && { echo "$side $(basename "$f"):"; grep -i error "$f" | head -5; }
  done
done
echo "raw results: $out"
