#!/usr/bin/env bash
# The idle program with its window open and access closed: CPU seconds used per minute and
# resident memory. Only the window's one-second timer should be running.
#   bench/window_idle.sh [build dir] [seconds]     (default: build, 60)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-60}
bin=$build/agent-win/support-agent
[ -x "$bin" ] || { echo "no $bin: build the support-agent target first" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ] && [ -z "${WINDOW_IDLE_INNER:-}" ]; then
  exec env WINDOW_IDLE_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$seconds"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home "$bin" 2>/dev/null &
pid=$!
# Nanoseconds on a CPU, summed over the process's threads.
cpu() { cat /proc/"$pid"/task/*/schedstat | awk '{ns += $1} END {printf "%d", ns}'; }

sleep 5  # past start-up and the delayed update check
start=$(cpu)
sleep "$seconds"
end=$(cpu)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
status=0
wait "$pid" || status=$?

awk -v ns=$((end - start)) -v s="$seconds" \
  'BEGIN { printf "CPU per idle minute: %.4f s (measured over %d s)\n", ns / 1e9 * 60 / s, s }'
echo "resident memory: $((rss / 1024)) MiB (peak $((hwm / 1024)) MiB), threads: $threads"
echo "exit status after SIGTERM: $status"
