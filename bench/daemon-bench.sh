# Shared by the benchmarks that run one orv-daemon on 127.0.0.1 (sourced, not run):
#
#   . "$root/bench/daemon-bench.sh"
#   bench_init NAME BUILD_DIR        temp dir ($tmp), cleanup on exit, $daemon_bin, $port,
#                                    the CPUs split into $server_cpus and $client_cpus ($half
#                                    each)
#   bench_password_file PASSWORD     protection on with PASSWORD (PBKDF2-HMAC-SHA-256, 100000
#                                    rounds), in $tmp/config
#   bench_start_daemon               the daemon pinned to $server_cpus, configuration from
#                                    $tmp/config, state (the machine CA) in $tmp/state,
#                                    answering at $base_url; its PID in $daemon
#   bench_log_lines TEXT             how many of the daemon's log lines contain TEXT
#
# As root the daemon runs in a private mount namespace with $tmp/logs mounted over its log
# directory; otherwise its log lines go to standard error ($tmp/daemon.err). Everything listens
# on 127.0.0.1 only.

bench_init() {
  local name=$1 build=$2
  case $build in /*) ;; *) build="$root/$build" ;; esac
  daemon_bin="$build/orv_daemon/orv-daemon"
  for tool in curl python3 taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
  done
  [ -x "$daemon_bin" ] || { echo "orv-daemon not built ($daemon_bin missing)" >&2; exit 1; }
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-$name.XXXXXX")
  daemon=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$tmp/config" "$tmp/logs"

  local cpus=()
  while read -r cpu; do cpus+=("$cpu"); done < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
  [ ${#cpus[@]} -ge 2 ] || { echo "needs at least 2 CPUs" >&2; exit 1; }
  half=$((${#cpus[@]} / 2))
  server_cpus=$(IFS=,; echo "${cpus[*]:0:$half}")
  client_cpus=$(IFS=,; echo "${cpus[*]:$half:$half}")
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  base_url="http://127.0.0.1:$port"
}

bench_cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}

bench_password_file() {
  python3 - "$tmp/config/api-auth.json" "$1" <<'PY'
import base64, hashlib, json, os, sys
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", sys.argv[2].encode(), salt, 100000, 32)
with open(sys.argv[1], "w") as f:
    json.dump({"passwordEnabled": True, "passwordHash": base64.b64encode(key).decode(),
               "passwordSalt": base64.b64encode(salt).decode()}, f)
os.chmod(sys.argv[1], 0o600)
PY
}

bench_start_daemon() {
  export ORV_CONFIG_DIR="$tmp/config" ORV_STATE_DIR="$tmp/state" ORV_DRY_RUN=1 ORV_MDNS_DISABLED=1 ORV_PORT="$port"
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    mkdir -p /var/log/orvane-server
    # unshare and sh exec, so the PID started here is the daemon's.
    unshare --mount --propagation private -- /bin/sh -c \
      'mount --bind "$1" /var/log/orvane-server && shift && exec "$@"' \
      bench "$tmp/logs" taskset -c "$server_cpus" "$daemon_bin" serve --hostname 127.0.0.1 \
      >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
  else
    taskset -c "$server_cpus" "$daemon_bin" serve --hostname 127.0.0.1 \
      >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
  fi
  daemon=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 "$base_url/info/status" && return 0
    sleep 0.1
  done
  echo "the daemon does not answer at $base_url" >&2
  cat "$tmp/daemon.err" >&2
  exit 1
}

bench_log_lines() {
  cat "$tmp"/logs/*.log "$tmp/daemon.err" 2>/dev/null | grep -cF -- "$1" || true
}
