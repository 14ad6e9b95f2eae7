#!/usr/bin/env bash
# What hostile clients cost the program: chunk framing that never ends,
# pending request bodies over HTTP/1.1 and HTTP/2, and HPACK bombs (see
# hostile.py for each). Runs the program of this tree and, when BASELINE names
# another build of it, that one too, side by side, and prints the figures of
# each: resident memory per pending body, CPU per HPACK-bomb request against
# CPU per /ping.
# Usage: bench/bounded/run.sh  (environment: CORVEXIS=path to the program,
# BASELINE=path to a build to compare with, and hostile.py's PENDING,
# PENDING_SECONDS, H2_PENDING_STREAMS, FRAMING_MIB, BOMBS, PINGS).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"

# Runs hostile.py against a program of its own (NAME, path). Chat turns go to
# a port where nothing listens, so that a complete chat request is answered
# at once.
run_one() {
  local name=$1 binary=$2 dir=$work/$1
  local api_port no_ollama
  read -r api_port no_ollama < <(free_ports 2)
  mkdir -p "$dir"
  write_settings "$dir/corvexis.toml" "http://127.0.0.1:$no_ollama" true "$api_port"
  mkfifo "$dir/console"
  (cd "$dir" && exec "$binary" < "$dir/console" > "$dir/out" 2> "$dir/err") &
  local pid=$!
  pids+=("$pid")
  exec 3> "$dir/console"
  wait_port "$api_port"
  python3 "$here/hostile.py" "$pid" "$api_port" "$name"
  echo exit >&3
  exec 3>&-
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "$(date -u +%FT%TZ) $(nproc) cores, PENDING=${PENDING:-300}"
if [ -n "${BASELINE:-}" ]; then
  run_one baseline "$BASELINE"
fi
run_one this "$program"
