#!/usr/bin/env bash
# Legitimate requests while every connection slot is taken by half-sent requests (run by hand;
# not part of `make test`). Everything runs on 127.0.0.0/8 and is bounded in time and count.
#
#   bench/slowloris.sh [BUILD_DIR]      (default: build; build it first with `make build`)
#   ORV_BENCH_SECONDS (default 30, 10..120) is the length of the attack.
#
# The daemon (connection limit 1024) runs pinned to one half of the CPUs, the load to the other.
# 1. Anchor: 10 GET /info/status, each on a new connection from 127.0.2.1, without an attack.
# 2. Attack: 9 addresses (127.0.1.1-9) x 120 connections that each send part of a request's
#    headers and stop; a connection the daemon closes is opened again at once. Meanwhile one
#    GET /info/status a second (at least 25) on a new connection from 127.0.2.1, each given 10 s.
# Prints the share of legitimate requests answered (goal >= 95 %), their p50 and p99 latency
# next to the anchor's, and how often the attacker had to reconnect.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${ORV_BENCH_SECONDS:-30}
case $seconds in [1-9][0-9] | 1[01][0-9] | 120) ;; *) echo "ORV_BENCH_SECONDS must be 10..120" >&2; exit 1 ;; esac
. "$root/bench/daemon-bench.sh"
bench_init slowloris "${1:-build}"
bench_start_daemon
echo "daemon: $daemon_bin (CPUs $server_cpus); load on CPUs $client_cpus"
taskset -c "$client_cpus" python3 "$root/bench/slowloris-load.py" "$port" "$seconds"
kill -0 "$daemon" 2>/dev/null || { echo "the daemon ended during the attack" >&2; exit 1; }
