#!/usr/bin/env bash
# What hostile clients cost the program: chunk framing that never ends,
# pending request bodies over HTTP/1.1 and HTTP/2, HTTP/2 answers that are
# never taken, and HPACK bombs (see hostile.py for each). Runs the program of
# this tree and, when BASELINE names another build of it, that one too, side
# by side, and prints the figures of each: resident memory per pending body,
# per unread answer and per hostile connection, CPU per HPACK-bomb request
# against CPU per /ping.
# Usage: bench/bounded/run.sh  (environment: CORVEXIS=path to the program,
# BASELINE=path to a build to compare with, and hostile.py's PENDING,
# PENDING_SECONDS, H2_PENDING_STREAMS, UNREAD_CONNECTIONS, UNREAD_STREAMS,
# MIN_AVAILABLE_MIB, FRAMING_MIB, BOMBS, PINGS).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"

# Runs hostile.py against a program of its own (NAME, path). Chat turns go to
# the fake Ollama of bench/api, which answers at once: a reply of 1 MiB to the
# message "big", "pong" to any other.
run_one() {
  local name=$1 binary=$2 dir=$work/$1
  local api_port ollama_port
  read -r api_port ollama_port < <(free_ports 2)
  mkdir -p "$dir"
  python3 "$root/bench/api/fake_ollama.py" "$ollama_port" 0 "$((1024 * 1024))" &
  local ollama=$!
  pids+=("$ollama")
  wait_port "$ollama_port"
  write_settings "$dir/corvexis.toml" "http://127.0.0.1:$ollama_port" true "$api_port"
  start_console_program "$dir" "$binary"
  wait_port "$api_port"
  python3 "$here/hostile.py" "$program_pid" "$api_port" "$name"
  stop_console_program
  kill "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  kill "$ollama" 2>/dev/null || true
  wait "$ollama" 2>/dev/null || true
}

# 3,000 pending bodies and 36 connections of 7,200 turns hold more
# descriptors than the usual soft limit (lib.sh raises it to the hard one).
if [ "$(ulimit -n)" -lt 20000 ]; then
  ulimit -n 20000 2>/dev/null || echo "descriptor limit $(ulimit -n): raise the hard limit for PENDING=3000" >&2
fi

echo "$(date -u +%FT%TZ) $(nproc) cores, descriptors $(ulimit -n), PENDING=${PENDING:-300}, UNREAD_CONNECTIONS=${UNREAD_CONNECTIONS:-36}"
if [ -n "${BASELINE:-}" ]; then
  run_one baseline "$BASELINE"
fi
run_one this "$program"
