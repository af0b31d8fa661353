#!/usr/bin/env bash
# Load on GET /health of a running print service from a second process: wrk for 10 s, then the
# failed requests and the growth of the service's resident memory.
# Targets: no failed request, growth < 10 MB.
#
#   bench/health_load.sh [build-dir]      (default: build; needs the print_service_host target)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
host="$build/bench/print_service_host"
[ -x "$host" ] || { echo "build the print_service_host target first" >&2; exit 2; }

out=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$out"' EXIT
"$host" >"$out/host.out" 2>"$out/host.err" &
pid=$!
for _ in $(seq 1 300); do
  grep -q '^READY' "$out/host.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$out/host.err" >&2; exit 1; }
  sleep 0.1
done
read -r _ port _ < <(grep '^READY' "$out/host.out")

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }  # kB

# Warm up once so that lazily made objects do not count as growth.
wrk -t1 -c4 -d1s "http://127.0.0.1:$port/health" >/dev/null
before=$(rss)
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port/health" | tee "$out/wrk.txt"
after=$(rss)

requests=$(awk '/requests in/ { print $1 }' "$out/wrk.txt")
non2xx=$(awk '/Non-2xx or 3xx responses/ { print $NF }' "$out/wrk.txt")
socket_errors=$(awk -F'[ ,]+' '/Socket errors/ { print $4 + $6 + $8 + $10 }' "$out/wrk.txt")
failed=$(( ${non2xx:-0} + ${socket_errors:-0} ))
growth_kb=$(( after - before ))

echo
echo "requests:        $requests"
echo "failed requests: $failed (non-2xx: ${non2xx:-0}, socket errors: ${socket_errors:-0})"
echo "RSS before/after: ${before} kB / ${after} kB (growth ${growth_kb} kB)"
status=0
[ "$failed" -eq 0 ] || { echo "FAIL: failed requests"; status=1; }
[ "$growth_kb" -lt 10240 ] || { echo "FAIL: memory grew by 10 MB or more"; status=1; }
exit $status
