#!/usr/bin/env bash
# GET /ping on a program confined to a few processors (as taskset or a
# container's cpuset confine it), side by side with a BASELINE build in the
# same run: HTTP/1.1 keep-alive (wrk -c64) and h2c (h2load -c32 -m16), each
# program started under `taskset -c SERVER_CPUS`, the load generators on other
# processors. The rounds alternate between the two builds, and the median of
# ROUNDS is printed with the thread count of each build (its workers and the
# console's thread).
# Usage: BASELINE=path/to/old/corvexis bench/pinned/run.sh  (environment:
# CORVEXIS=path to the program, SERVER_CPUS=processor list (default 0,1),
# CLIENT_CPUS=processor list for wrk and h2load (default: the next two),
# DURATION=seconds per run, ROUNDS=runs per build and protocol).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
baseline=${BASELINE:-}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2,3}
duration=${DURATION:-10}
rounds=${ROUNDS:-5}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }
[ -x "$baseline" ] || { echo "set BASELINE to a build to compare with" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"

# run_one BUILD PROTOCOL: requests per second of one run of BUILD, started
# pinned, then stopped; also sets threads to its thread count.
run_one() {
  local build=$1 protocol=$2 port dir rps
  port=$(free_port)
  dir=$(mktemp -d -p "$work")
  write_settings "$dir/corvexis.toml" "http://127.0.0.1:1" true "$port"
  start_console_program "$dir" taskset -c "$server_cpus" "$build"
  wait_port "$port"
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$program_pid/status")
  if [ "$protocol" = h1 ]; then
    rps=$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port/ping" |
      awk '/Requests\/sec/ {print int($2)}')
  else
    rps=$(taskset -c "$client_cpus" h2load -c32 -m16 -t2 -D"$duration" "http://127.0.0.1:$port/ping" |
      awk '/^finished in/ {gsub(/,/, "", $4); print int($4)}')
  fi
  stop_console_program
  wait "$program_pid" || true
  echo "$rps"
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf 'server processors %s, clients on %s, %s s per run, median of %s\n' \
  "$server_cpus" "$client_cpus" "$duration" "$rounds"
printf '%-6s %-10s %12s %12s %8s\n' protocol build threads "req/s" ratio
for protocol in h1 h2c; do
  : > "$work/new" && : > "$work/old"
  for _ in $(seq "$rounds"); do
    run_one "$baseline" "$protocol" >> "$work/old"
    old_threads=$threads
    run_one "$program" "$protocol" >> "$work/new"
    new_threads=$threads
  done
  old=$(median < "$work/old")
  new=$(median < "$work/new")
  printf '%-6s %-10s %12s %12s\n' "$protocol" baseline "$old_threads" "$old"
  printf '%-6s %-10s %12s %12s %8s\n' "$protocol" program "$new_threads" "$new" \
    "$(awk -v a="$new" -v b="$old" 'BEGIN {printf "%.2f", a / b}')"
done
