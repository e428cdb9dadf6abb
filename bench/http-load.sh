#!/usr/bin/env bash
# HTTP load benchmark of orv-daemon against nginx serving the same answer (run by hand; not
# part of `make test`). Everything listens on 127.0.0.1 only and every run is bounded in time.
#
#   bench/http-load.sh [BUILD_DIR]      (default: build; build it first with `make build`)
#   ORV_BENCH_SECONDS (default 10) is the length of each measurement, ORV_BENCH_RUNS (default 3)
#   the number of interleaved runs of each server in the comparison.
#
# The machine's CPUs (those this script may use) are split in two halves: orv-daemon and nginx
# run pinned to the first half (the daemon then runs one I/O thread per CPU of it, nginx as many
# worker processes), wrk runs pinned to the second half with one thread per CPU of it.
# Over loopback, wrk's side of each request (its send, the kernel's receive into the server's
# socket, its read and parse) costs about as much CPU as the server's side, so the client half
# may well be the limit: each run prints how busy both halves were and what a request cost the
# server half in CPU time, which compares the servers even when wrk is saturated.
#
# 0. Idle: the daemon's threads, its context switches during 10 s without any request (main
#    thread from /proc/PID/status, and all threads) and its resident memory.
#    Targets: threads <= CPUs + 4, fewer than 5 voluntary switches in 10 s, RSS < 10 MB.
# 1. Throughput, p50 and p99 of GET /info/status (keep-alive, 64 connections) on orv-daemon and
#    on nginx (the same body and content type; nginx adds a Server header), runs interleaved,
#    medians compared. Targets: throughput ratio orv/nginx >= 1.3, p99 ratio <= 1.0.
# 2. With a password file in force, p99 of GET /info/status while 32 other connections flood
#    a guarded route with a wrong password (each one a full PBKDF2 derivation).
#    Target: p99 < 5 ms.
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

# The CPUs this script may use, split into a server half and a client half.
cpus=()
while read -r cpu; do cpus+=("$cpu"); done < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ ${#cpus[@]} -lt 2 ]; then
  echo "needs at least 2 CPUs (one for the servers, one for wrk)" >&2
  exit 1
fi
half=$((${#cpus[@]} / 2))
server_cpus=$(IFS=,; echo "${cpus[*]:0:$half}")
client_cpus=$(IFS=,; echo "${cpus[*]:$half:$half}")
threads=$half # daemon I/O threads (from its affinity) = nginx workers = wrk threads
orv_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$tmp/config" "$tmp/logs" "$tmp/nginx"

# --- orv-daemon --------------------------------------------------------------------------
export ORV_CONFIG_DIR="$tmp/config" ORV_STATE_DIR="$tmp/state" ORV_DRY_RUN=1 ORV_MDNS_DISABLED=1 ORV_PORT="$orv_port"
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p /var/log/orvane-server
  unshare --mount --propagation private -- /bin/sh -c \
    'mount --bind "$1" /var/log/orvane-server && shift && exec "$@"' \
    bench "$tmp/logs" taskset -c "$server_cpus" "$daemon_bin" serve --hostname 127.0.0.1 \
    >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
else
  taskset -c "$server_cpus" "$daemon_bin" serve --hostname 127.0.0.1 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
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
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
  2>>"$tmp/nginx/error.log" &
pids+=($!)

wait_for "http://127.0.0.1:$orv_port/info/status"
wait_for "http://127.0.0.1:$nginx_port/"

# --- idle ----------------------------------------------------------------------------------
# unshare and sh exec, so the PID started above is the daemon's.
daemon_pid=${pids[0]}
switches() { # voluntary context switches: of the main thread, of all threads
  local main all=0 v
  main=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$daemon_pid/status")
  for f in /proc/"$daemon_pid"/task/*/status; do
    v=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$f")
    all=$((all + v))
  done
  echo "$main $all"
}
sleep 1
read -r main0 all0 < <(switches)
sleep 10
read -r main1 all1 < <(switches)
idle_threads=$(ls "/proc/$daemon_pid/task" | wc -l)
idle_rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$daemon_pid/status")
echo "cpus: ${#cpus[@]} (servers on $server_cpus, wrk on $client_cpus)"
printf 'idle orv-daemon: %d threads (target <= %d), voluntary context switches in 10 s: %d main thread, %d all threads (target < 5), RSS %d kB (target < 10240)\n' \
  "$idle_threads" "$((threads + 4))" "$((main1 - main0))" "$((all1 - all0))" "$idle_rss"

# Prints "<requests per second> <p50 in ms> <p99 in ms> <non-2xx>" from wrk's --latency output.
run_wrk() {
  local out
  out=$(timeout 60 taskset -c "$client_cpus" wrk --latency "$@")
  echo "$out" >"$tmp/wrk.last"
  echo "$out" >>"$tmp/wrk.log"
  echo "$out" | awk -f "$root/bench/wrk-summary.awk"
}

# Per-CPU busy time (all but idle and iowait, in clock ticks) of a comma-separated CPU list.
cpu_ticks() { # cpus
  awk -v list="$1" 'BEGIN { n = split(list, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    ($1 in want) { for (i = 2; i <= NF; i++) all += $i; idle += $5 + $6 }
    END { printf "%d %d\n", all - idle, all }' /proc/stat
}
# run_wrk, plus how busy the server half and the client half were (percent) and the server
# half's CPU time per request (microseconds).
run_measured() { # wrk arguments...
  local s0 s1 c0 c1 result total
  s0=$(cpu_ticks "$server_cpus") c0=$(cpu_ticks "$client_cpus")
  result=$(run_wrk "$@")
  s1=$(cpu_ticks "$server_cpus") c1=$(cpu_ticks "$client_cpus")
  total=$(awk '/requests in/ { n = $1 } END { print n + 0 }' "$tmp/wrk.last")
  echo "$result $s0 $s1 $c0 $c1 $total" | awk -v hz="$(getconf CLK_TCK)" '{
    sb = $7 - $5; sa = $8 - $6; cb = $11 - $9; ca = $12 - $10
    printf "%s %s %s %s %.0f %.0f %.2f\n", $1, $2, $3, $4,
      (sa > 0 ? 100 * sb / sa : 0), (ca > 0 ? 100 * cb / ca : 0), ($13 > 0 ? 1e6 * sb / hz / $13 : 0) }'
}

echo "threads: $threads (daemon I/O threads = nginx worker_processes = wrk threads), wrk -t$threads -c64 -d$duration, $runs runs each, interleaved"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
orv_all=() ngx_all=() client_saturated=0
for run in $(seq 1 "$runs"); do
  for server in orv-daemon nginx; do
    port=$orv_port
    [ "$server" = nginx ] && port=$nginx_port
    read -r rps p50 p99 bad server_busy client_busy cost < <(run_measured -t"$threads" -c64 -d"$duration" "http://127.0.0.1:$port/info/status")
    printf 'run %d: %-12s %12s req/s   p50 %6.3f ms   p99 %6.3f ms   non-2xx %s   busy: servers %3d%%, wrk %3d%%   server CPU %5.2f us/request\n' \
      "$run" "$server" "$rps" "$p50" "$p99" "$bad" "$server_busy" "$client_busy" "$cost"
    [ "$client_busy" -ge 95 ] && client_saturated=1
    if [ "$server" = nginx ]; then ngx_all+=("$rps $p50 $p99 $cost"); else orv_all+=("$rps $p50 $p99 $cost"); fi
  done
done
# The run with the median throughput of each side, and the spread (lowest..highest).
median() { printf '%s\n' "$@" | sort -n -k1,1 | awk '{ r[NR] = $1; a[NR] = $2; b[NR] = $3 } END { m = int((NR + 1) / 2); printf "%s %s %s %s %s\n", r[m], a[m], b[m], r[1], r[NR] }'; }
# The median server CPU time per request of each side.
median_cost() { printf '%s\n' "$@" | awk '{ print $4 }' | sort -n | awk '{ c[NR] = $1 } END { print c[int((NR + 1) / 2)] }'; }
read -r orv_rps orv_p50 orv_p99 orv_low orv_high < <(median "${orv_all[@]}")
read -r ngx_rps ngx_p50 ngx_p99 ngx_low ngx_high < <(median "${ngx_all[@]}")
orv_cost=$(median_cost "${orv_all[@]}") ngx_cost=$(median_cost "${ngx_all[@]}")
printf 'median %-12s %12s req/s   p50 %6.3f ms   p99 %6.3f ms   (runs %s..%s req/s)   server CPU %s us/request\n' "orv-daemon" "$orv_rps" "$orv_p50" "$orv_p99" "$orv_low" "$orv_high" "$orv_cost"
printf 'median %-12s %12s req/s   p50 %6.3f ms   p99 %6.3f ms   (runs %s..%s req/s)   server CPU %s us/request\n' "nginx" "$ngx_rps" "$ngx_p50" "$ngx_p99" "$ngx_low" "$ngx_high" "$ngx_cost"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "throughput ratio orv/nginx (medians): $(ratio "$orv_rps" "$ngx_rps") (target >= 1.3)"
echo "p50 ratio orv/nginx: $(ratio "$orv_p50" "$ngx_p50")   p99 ratio orv/nginx: $(ratio "$orv_p99" "$ngx_p99") (target <= 1.0)"
echo "server CPU per request orv/nginx (medians): $(ratio "$orv_cost" "$ngx_cost") (lower is cheaper)"
if [ "$client_saturated" = 1 ]; then
  echo "note: wrk's CPUs were at least 95% busy in some runs, so wrk limited those runs; compare the servers' CPU per request there"
fi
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
timeout 60 taskset -c "$client_cpus" wrk -t"$threads" -c32 -d"$((seconds + 2))s" -s "$tmp/wrong-password.lua" \
  "http://127.0.0.1:$orv_port/control/info" >"$tmp/flood.txt" &
flood=$!
pids+=($flood)
sleep 1 # let the flood reach full speed
read -r pub_rps pub_p50 pub_p99 pub_bad < <(run_wrk -t1 -c8 -d"$duration" "http://127.0.0.1:$orv_port/info/status")
wait "$flood" || true
flood_rps=$(awk '/Requests\/sec:/ { print $2 }' "$tmp/flood.txt")
flood_total=$(awk '/requests in/ { print $1 }' "$tmp/flood.txt")
flood_refused=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$tmp/flood.txt")
printf 'guarded flood (-t%s -c32, wrong password): %s req/s, %s of %s answered non-2xx (401, or 429 once the client is throttled)\n' \
  "$threads" "$flood_rps" "${flood_refused:-0}" "$flood_total"
printf 'GET /info/status under the flood (-t1 -c8): %s req/s   p50 %.3f ms   p99 %.3f ms   non-2xx %s (target p99 < 5 ms)\n' \
  "$pub_rps" "$pub_p50" "$pub_p99" "$pub_bad"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
