#!/usr/bin/env bash
# What the owner's authenticated requests cost next to public ones (run by hand; not part of
# `make test`). Everything listens on 127.0.0.1 only and every run is bounded in time.
#
#   bench/owner-load.sh [BUILD_DIR]     (default: build; build it first with `make build`)
#   ORV_BENCH_SECONDS (default 5) is the length of each measurement.
#
# With a password file in force (PBKDF2-HMAC-SHA-256, 100000 rounds), in one run:
# 1. one client in sequence (wrk -t1 -c1): p50 of GET /control/info with the right password
#    against p50 of the public GET /info/status. Target: within 3x.
# 2. four connections (wrk -c4): throughput of the same two. Target: at least 1/3.
# 3. wrong passwords, each from an address of its own (so that the throttle does not answer
#    first): the time each answer takes, which is a full key derivation every time.
# The daemon runs pinned to one half of the CPUs, wrk to the other.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${ORV_BENCH_SECONDS:-5}
case $seconds in [1-9] | [1-4][0-9] | 50) ;; *) echo "ORV_BENCH_SECONDS must be 1..50" >&2; exit 1 ;; esac
command -v wrk >/dev/null || { echo "missing wrk (scripts/install-deps installs it)" >&2; exit 1; }
. "$root/bench/daemon-bench.sh"
bench_init owner "${1:-build}"
password="bench-right-password"
bench_password_file "$password"
bench_start_daemon
first=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $password" \
  "http://127.0.0.1:$port/control/info")
echo "first guarded request (derives the key): HTTP ${first% *}, ${first#* } s"
[ "${first% *}" = 200 ] || { echo "the password was not accepted" >&2; exit 1; }

# "<requests per second> <p50 ms> <p99 ms> <non-2xx>" from wrk --latency.
run_wrk() {
  timeout 60 taskset -c "$client_cpus" wrk --latency "$@" | awk -f "$root/bench/wrk-summary.awk"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
public="http://127.0.0.1:$port/info/status"
guarded="http://127.0.0.1:$port/control/info"
auth="Authorization: Bearer $password"

read -r p_rps p_p50 p_p99 p_bad < <(run_wrk -t1 -c1 -d"${seconds}s" "$public")
read -r g_rps g_p50 g_p99 g_bad < <(run_wrk -t1 -c1 -d"${seconds}s" -H "$auth" "$guarded")
printf 'one client in sequence: public p50 %.3f ms (%s req/s), guarded p50 %.3f ms (%s req/s, non-2xx %s)\n' \
  "$p_p50" "$p_rps" "$g_p50" "$g_rps" "$g_bad"
echo "p50 ratio guarded/public: $(ratio "$g_p50" "$p_p50") (target <= 3)"

read -r p_rps p_p50 p_p99 p_bad < <(run_wrk -t"$half" -c4 -d"${seconds}s" "$public")
read -r g_rps g_p50 g_p99 g_bad < <(run_wrk -t"$half" -c4 -d"${seconds}s" -H "$auth" "$guarded")
printf 'four connections: public %s req/s, guarded %s req/s (non-2xx %s)\n' "$p_rps" "$g_rps" "$g_bad"
echo "throughput ratio guarded/public: $(ratio "$g_rps" "$p_rps") (target >= 0.33)"

# Wrong passwords never ride on the owner's verified one: each answer is a derivation.
total=0
for i in $(seq 1 8); do
  t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --interface "127.0.9.$i" \
    -H "Authorization: Bearer wrong-$i" "$guarded")
  [ "${t% *}" = 401 ] || { echo "a wrong password got ${t% *}" >&2; exit 1; }
  total=$(awk -v a="$total" -v b="${t#* }" 'BEGIN { print a + b }')
done
printf 'wrong passwords (8, each from its own address): %.1f ms per answer, all 401 (a derivation each)\n' \
  "$(awk -v t="$total" 'BEGIN { print 1000 * t / 8 }')"
