# "<requests per second> <p50 in ms> <p99 in ms> <non-2xx>" from wrk's --latency output; shared
# by the load benchmarks.
function ms(v) {
  if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
  if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
  if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
  return v
}
/Requests\/sec:/ { rps = $2 }
$1 == "50%" { p50 = ms($2) }
$1 == "99%" { p99 = ms($2) }
/Non-2xx or 3xx responses:/ { bad = $5 }
END { printf "%s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad) }
