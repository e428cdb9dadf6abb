#!/usr/bin/env bash
# HTTP load benchmark of orv-daemon against nginx serving the same answer (run by hand; not
# part of `make test`). Everything listens on 127.0.0.1 only and every run is bounded in time.
#
#   bench/http-load.sh [BUILD_DIR]      (default: build; build it first with `make build`)
#   ORV_BENCH_SECONDS (default 10) is the length of each measurement, ORV_BENCH_RUNS (default 3)
#   the number of interleaved runs of each server in the comparison.
#
# 1. Throughput and p99 latency of GET /info/status (wrk -t2 -c64 -d10s, keep-alive) on
#    orv-daemon and on nginx (worker_processes = the daemon's I/O thread count, one per core;
#    the same body and content type; nginx adds a Server header), and the ratio orv/nginx.
#    Target: ratio >= 1.0. wrk's own two threads share the machine with the server measured,
#    as does anything else running: the runs alternate between the servers, the ratio is that
#    of the medians, every run and the load average are printed, and figures taken while other
#    programs load the machine are not comparable.
# 2. With a password file in force, p99 of GET /info/status while 32 other connections flood
#    a guarded route with a wrong password (each one a full PBKDF2 derivation).
#    Target: p99 < 20 ms.
#
# As root the daemon runs in a private mount namespace with a temporary directory mounted over
# its log directory; otherwise its log lines go to standard error (captured in the temp dir).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
daemon_bin="$build/orv_daemon/orv-daemon"
seconds=${ORV_BENCH_SECONDS:-10} # length of each measurement
duration="${seconds}s"
case $seconds in [1-9] | [1-4][0-9] | 50) ;; *) echo "ORV_BENCH_SECONDS must be 1..50" >&2; exit 1 ;; esac
runs=${ORV_BENCH_RUNS:-3} # interleaved runs of each server in the comparison
case $runs in [1-9]) ;; *) echo "ORV_BENCH_RUNS must be 1..9" >&2; exit 1 ;; esac

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$daemon_bin" ] || { echo "orv-daemon not built ($daemon_bin missing)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() { # url
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

threads=$(nproc)
orv_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$tmp/config" "$tmp/logs" "$tmp/nginx"

# --- orv-daemon --------------------------------------------------------------------------
export ORV_CONFIG_DIR="$tmp/config" ORV_DRY_RUN=1 ORV_MDNS_DISABLED=1 ORV_PORT="$orv_port"
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p /var/log/orvane-server
  unshare --mount --propagation private -- /bin/sh -c \
    'mount --bind "$1" /var/log/orvane-server && shift && exec "$@"' \
    bench "$tmp/logs" "$daemon_bin" serve --hostname 127.0.0.1 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
else
  "$daemon_bin" serve --hostname 127.0.0.1 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
fi
pids+=($!)

# --- nginx -------------------------------------------------------------------------------
cat >"$tmp/nginx/nginx.conf" <<NGINX
worker_processes $threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":true}';
    }
  }
}
NGINX
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>>"$tmp/nginx/error.log" &
pids+=($!)

wait_for "http://127.0.0.1:$orv_port/info/status"
wait_for "http://127.0.0.1:$nginx_port/"

# Prints "<requests per second> <p99 in ms>" from wrk's --latency output.
run_wrk() {
  local out
  out=$(timeout 60 wrk --latency "$@")
  echo "$out" >>"$tmp/wrk.log"
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { bad = $5 }
    END { printf "%s %s %s\n", rps, p99, (bad == "" ? 0 : bad) }'
}

echo "threads: $threads (daemon I/O threads = nginx worker_processes), wrk -t2 -c64 -d$duration, $runs runs each, interleaved"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
orv_all=() ngx_all=()
for run in $(seq 1 "$runs"); do
  read -r orv_rps orv_p99 orv_bad < <(run_wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$orv_port/info/status")
  read -r ngx_rps ngx_p99 ngx_bad < <(run_wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$nginx_port/info/status")
  printf 'run %d: %-12s %12s req/s   p99 %8.2f ms   non-2xx %s\n' "$run" "orv-daemon" "$orv_rps" "$orv_p99" "$orv_bad"
  printf 'run %d: %-12s %12s req/s   p99 %8.2f ms   non-2xx %s\n' "$run" "nginx" "$ngx_rps" "$ngx_p99" "$ngx_bad"
  orv_all+=("$orv_rps $orv_p99") ngx_all+=("$ngx_rps $ngx_p99")
done
# The run with the median throughput of each side, and the spread (lowest..highest).
median() { printf '%s\n' "$@" | sort -n -k1,1 | awk '{ r[NR] = $1; p[NR] = $2 } END { m = int((NR + 1) / 2); printf "%s %s %s %s\n", r[m], p[m], r[1], r[NR] }'; }
read -r orv_rps orv_p99 orv_low orv_high < <(median "${orv_all[@]}")
read -r ngx_rps ngx_p99 ngx_low ngx_high < <(median "${ngx_all[@]}")
printf 'median %-12s %12s req/s   p99 %8.2f ms   (runs %s..%s req/s)\n' "orv-daemon" "$orv_rps" "$orv_p99" "$orv_low" "$orv_high"
printf 'median %-12s %12s req/s   p99 %8.2f ms   (runs %s..%s req/s)\n' "nginx" "$ngx_rps" "$ngx_p99" "$ngx_low" "$ngx_high"
ratio=$(awk -v a="$orv_rps" -v b="$ngx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "throughput ratio orv/nginx (medians): $ratio (target >= 1.0)"
echo "load average after the comparison: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- guarded flood -----------------------------------------------------------------------
# A real protected record (PBKDF2-HMAC-SHA-256, 100000 rounds, 16-byte salt, 32-byte key) for
# a password the flood does not know.
python3 - "$tmp/config/api-auth.json" <<'PY'
import base64, hashlib, json, os, sys
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", b"bench-right-password", salt, 100000, 32)
record = {"passwordEnabled": True,
          "passwordHash": base64.b64encode(key).decode(),
          "passwordSalt": base64.b64encode(salt).decode()}
tmp = sys.argv[1] + ".tmp"
with open(tmp, "w") as f:
    f.write(json.dumps(record, separators=(",", ":")))
os.rename(tmp, sys.argv[1])
PY
guarded=""
for _ in $(seq 1 50); do
  guarded=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$orv_port/control/info")
  [ "$guarded" = 401 ] && break
  sleep 0.1
done
if [ "$guarded" != 401 ]; then
  echo "the password file was not picked up (GET /control/info gave $guarded)" >&2
  exit 1
fi

cat >"$tmp/wrong-password.lua" <<'LUA'
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer wrong-password"
LUA
# The flood outlasts the measurement on both ends.
timeout 60 wrk -t2 -c32 -d"$((seconds + 2))s" -s "$tmp/wrong-password.lua" \
  "http://127.0.0.1:$orv_port/control/info" >"$tmp/flood.txt" &
flood=$!
pids+=($flood)
sleep 1 # let the flood reach full speed
read -r pub_rps pub_p99 pub_bad < <(run_wrk -t1 -c8 -d"$duration" "http://127.0.0.1:$orv_port/info/status")
wait "$flood" || true
flood_rps=$(awk '/Requests\/sec:/ { print $2 }' "$tmp/flood.txt")
flood_total=$(awk '/requests in/ { print $1 }' "$tmp/flood.txt")
flood_refused=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$tmp/flood.txt")
printf 'guarded flood (-t2 -c32, wrong password): %s req/s, %s of %s answered non-2xx (401)\n' \
  "$flood_rps" "${flood_refused:-0}" "$flood_total"
printf 'GET /info/status under the flood (-t1 -c8): %s req/s   p99 %.2f ms   non-2xx %s (target p99 < 20 ms)\n' \
  "$pub_rps" "$pub_p99" "$pub_bad"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
