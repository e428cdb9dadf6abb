#!/usr/bin/env bash
# The owner's password check while many addresses guess (run by hand; not part of `make test`).
# Everything runs on 127.0.0.0/8 and is bounded in time and count.
#
#   bench/guess-flood.sh [BUILD_DIR]    (default: build; build it first with `make build`)
#   ORV_BENCH_TRIES (default 12, 8..40) is the number of the owner's checks under the flood.
#
# With a password file in force (PBKDF2-HMAC-SHA-256, 100000 rounds) and the daemon pinned to
# one half of the CPUs, the load to the other:
# 1. Anchor: 5 fresh checks of the owner (GET /control/info with the right password from
#    127.0.0.1), each after the daemon reloaded the password file (SIGHUP), so that no check
#    rides on a password verified before: each costs a full key derivation.
# 2. Flood: 25 clients, each going through 128 addresses of its own (127.77.C.1-128) with at most
#    4 wrong passwords per address (below the throttle), one request at a time per client.
#    Meanwhile ORV_BENCH_TRIES fresh checks of the owner, one every 1.5 s.
# Prints p50 and p99 of the owner's checks with and without the flood, how many were refused
# (503), the ratio of the p50s, and what the flood's requests were answered.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tries=${ORV_BENCH_TRIES:-12}
case $tries in [89] | [1-3][0-9] | 40) ;; *) echo "ORV_BENCH_TRIES must be 8..40" >&2; exit 1 ;; esac
. "$root/bench/daemon-bench.sh"
bench_init guess-flood "${1:-build}"
password="bench-owner-password"
bench_password_file "$password"
bench_start_daemon
echo "daemon: $daemon_bin (CPUs $server_cpus); load on CPUs $client_cpus"
taskset -c "$client_cpus" python3 "$root/bench/guess-flood-load.py" "$port" "$password" "$daemon" "$tmp" "$tries"
kill -0 "$daemon" 2>/dev/null || { echo "the daemon ended during the flood" >&2; exit 1; }
