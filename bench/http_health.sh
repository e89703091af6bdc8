#!/usr/bin/env bash
# /health of `larch_mcp serve` beside Debian's nginx serving a static file of the same bytes,
# both under wrk with keep-alive at 64 connections, run in turns in one run so the shared
# machine's noise falls on both. Prints each round, the medians and their ratio, and the idle
# resident memory of the server.
#
#   bench/http_health.sh [ROUNDS] [SECONDS]      (defaults 3 and 10)
#   LARCH_MCP_BIN=build/bin/larch_mcp            the executable to measure
#   LARCH_MCP_BASELINE_BIN=/path/to/larch_mcp    optional: an earlier build, measured in the same
#                                                turns, for a before-and-after in one run
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
seconds=${2:-10}
bin=${LARCH_MCP_BIN:-build/bin/larch_mcp}
baseline_bin=${LARCH_MCP_BASELINE_BIN:-}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_health: $tool is missing (scripts/bootstrap)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/logs"
# nginx workers run as an unprivileged user: they must be able to read the file.
chmod 755 "$work" "$work/www"
printf '{"status":"ok"}' >"$work/www/health"
chmod 644 "$work/www/health"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { root $work/www; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

start_serve() {
  LARCH_MCP_HTTP_BIND="127.0.0.1:$2" TENANT_ID=bench-tenant \
    LARCH_TENANT_SERVICE_SIGNING_KEY=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60 \
    LARCH_API_URL=http://127.0.0.1:9 "$1" serve &
}
larch_port=$(free_port)
start_serve "$bin" "$larch_port"
larch_pid=$!
pids+=("$larch_pid")
urls=("http://127.0.0.1:$nginx_port/health" "http://127.0.0.1:$larch_port/health")
if [[ -n $baseline_bin ]]; then
  baseline_port=$(free_port)
  start_serve "$baseline_bin" "$baseline_port"
  pids+=($!)
  urls+=("http://127.0.0.1:$baseline_port/health")
fi

for url in "${urls[@]}"; do
  for _ in $(seq 1 100); do curl -fsS "$url" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -fsS "$url" >/dev/null
done
sleep 1
idle_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$larch_pid/status")

rate() {
  wrk -t2 -c64 -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
nginx_rates=()
larch_rates=()
baseline_rates=()
for r in $(seq 1 "$rounds"); do
  n=$(rate "http://127.0.0.1:$nginx_port/health")
  l=$(rate "http://127.0.0.1:$larch_port/health")
  nginx_rates+=("$n")
  larch_rates+=("$l")
  if [[ -n $baseline_bin ]]; then
    b=$(rate "http://127.0.0.1:$baseline_port/health")
    baseline_rates+=("$b")
    printf 'round %d: nginx %s req/s, larch_mcp %s req/s, baseline %s req/s\n' "$r" "$n" "$l" "$b"
  else
    printf 'round %d: nginx %s req/s, larch_mcp %s req/s\n' "$r" "$n" "$l"
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
n=$(median "${nginx_rates[@]}")
l=$(median "${larch_rates[@]}")
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$larch_pid/status")
awk -v n="$n" -v l="$l" 'BEGIN {printf "median: nginx %s req/s, larch_mcp %s req/s, ratio %.2f\n", n, l, l / n}'
if [[ -n $baseline_bin ]]; then
  b=$(median "${baseline_rates[@]}")
  awk -v n="$n" -v b="$b" 'BEGIN {printf "median: baseline %s req/s, ratio %.2f\n", b, b / n}'
fi
awk -v i="$idle_kib" -v p="$peak_kib" \
  'BEGIN {printf "larch_mcp serve resident memory: idle %.1f MiB, peak %.1f MiB\n", i / 1024, p / 1024}'
