#!/usr/bin/env bash
# Sends 200 KB binary messages to one node ws server (with bufferutil) from our client and from
# node's own ws client, and prints messages per second and client CPU per message of both, with
# the ratios; then the masking and 16 MiB receive figures against memcpy.
# Usage: bench/ws_compare.sh [build dir, default: build]   (needs npm ci in tests/peers)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/ws_bench
peers=$root/tests/peers
[ -x "$bench" ] || { echo "no $bench: build the ws_bench target first" >&2; exit 1; }
[ -d "$peers/node_modules/ws" ] || { echo "run npm ci in tests/peers first" >&2; exit 1; }

out=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$out"' EXIT
node "$peers/bench_server.js" >"$out/port" &
server=$!
for _ in $(seq 100); do grep -q PORT "$out/port" 2>/dev/null && break; sleep 0.1; done
url="ws://127.0.0.1:$(awk '{print $2}' "$out/port")/"

WS_BENCH_URL=$url "$bench" --benchmark_format=json --benchmark_out="$out/ours.json" >/dev/null
node "$peers/bench_client.js" "$url" 2000 204800 >"$out/node.json"

node - "$out/ours.json" "$out/node.json" <<'JS'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2])).benchmarks;
const anchor = JSON.parse(fs.readFileSync(process.argv[3]));
const by = (prefix) => ours.filter((b) => b.name.startsWith(prefix));
const send = by('BM_SendToNode')[0];
const f = (x, d = 1) => Number(x).toFixed(d);
console.log('send 200 KB binary to node ws (bufferutil), loopback:');
console.log(`  ours      ${f(send.msgs_per_s, 0)} msgs/s  ${f(send.cpu_us_per_msg)} us CPU/msg`);
console.log(`  node ws   ${f(anchor.msgs_per_s, 0)} msgs/s  ${f(anchor.cpu_us_per_msg)} us CPU/msg`);
console.log(`  ratio     ${f(send.msgs_per_s / anchor.msgs_per_s, 2)}x msgs/s  ${f(send.cpu_us_per_msg / anchor.cpu_us_per_msg, 2)}x CPU/msg` +
            '  (target: >= 1x, <= 0.5x)');
const gbs = (b) => b.bytes_per_second / 1e9;
for (const size of ['65536', '1048576', '16777216']) {
  const m = ours.find((b) => b.name === `BM_Mask/${size}`), c = ours.find((b) => b.name === `BM_Memcpy/${size}`);
  console.log(`mask ${size} B: ${f(gbs(m), 1)} GB/s (memcpy ${f(gbs(c), 1)} GB/s, ratio ${f(gbs(m) / gbs(c), 2)})`);
}
const ref = ours.find((b) => b.name === 'BM_Memcpy/16777216').real_time / 1e6;  // ns -> ms
const fresh = by('BM_MemcpyIntoFresh16MiB')[0].real_time, chunked = by('BM_MemcpyIn64KiBChunks')[0].real_time;
console.log(`16 MiB memcpy: ${f(ref, 2)} ms into a warm buffer, ${f(fresh, 2)} ms into a fresh one,` +
            ` ${f(chunked, 2)} ms in 64 KiB pieces`);
for (const name of ['BM_Receive16MiBFromMemory', 'BM_Receive16MiBLoopback']) {
  const b = by(name)[0];
  console.log(`${name}: ${f(b.real_time, 2)} ms per message = ${f(b.real_time / ref, 2)}x warm memcpy,` +
              ` ${f(b.real_time / chunked, 2)}x memcpy in 64 KiB pieces; ${f(b.big_allocs_per_msg, 2)} large allocations per message`);
}
JS
