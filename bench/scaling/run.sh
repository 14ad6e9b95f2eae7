#!/usr/bin/env bash
# Scaling out on loopback: two Corvexis processes behind nginx, configured with
# examples/nginx/corvexis.conf (its ports replaced by free ones), compared with
# one process reached directly. Two fake Ollama servers (bench/api): one that
# answers at once and one that holds every answer 2 s.
#  1. Instant fake: POST /chat throughput for DURATION seconds (wrk over
#     HTTP/1.1, h2load over h2c), one process direct and two behind nginx.
#  2. Held fake: HELD_COUNT POST /chat in flight at once, one process direct
#     and two behind nginx; elapsed time, answers checked, descriptors.
# Usage: bench/scaling/run.sh  (environment: CORVEXIS=program, DURATION,
# HELD_COUNT). Everything it starts, it stops.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
duration=${DURATION:-5}
held_count=${HELD_COUNT:-1000}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"

instant_port=$(free_port)
held_port=$(free_port)
python3 "$root/bench/api/fake_ollama.py" "$instant_port" 0 &
pids+=($!)
python3 "$root/bench/api/fake_ollama.py" "$held_port" 2 &
pids+=($!)

# start_program NAME API_PORT OLLAMA_PORT: the program in its own folder, its
# console reading a FIFO held open (as in examples/systemd); sets program_pid.
start_program() {
  mkdir -p "$work/$1"
  write_settings "$work/$1/corvexis.toml" "http://127.0.0.1:$3" true "$2"
  mkfifo "$work/$1/console"
  (cd "$work/$1" && exec "$program" <>"$work/$1/console" >/dev/null 2>"$work/$1/err") &
  program_pid=$!
  pids+=($program_pid)
  wait_port "$2"
}

descriptors() { ls "/proc/$1/fd" | wc -l; }
resident() { awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }

# nginx with the example configuration, its ports replaced.
nginx_h1=$(free_port)
nginx_h2=$(free_port)
start_nginx() {
  mkdir -p "$work/nginx"
  sed -e "s/127.0.0.1:8967/127.0.0.1:$1/; s/127.0.0.1:8968/127.0.0.1:$2/" \
      -e "s/127.0.0.1:8080/127.0.0.1:$nginx_h1/; s/127.0.0.1:8081/127.0.0.1:$nginx_h2/" \
      "$root/examples/nginx/corvexis.conf" >"$work/nginx/corvexis.conf"
  {
    nginx_head "$work/nginx" 2
    cat <<CONF
  include $work/nginx/corvexis.conf;
}
CONF
  } >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=($nginx_pid)
  wait_port "$nginx_h1"
  wait_port "$nginx_h2"
}
stop() {
  kill "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}

printf '{"message":"ping"}' >"$work/body.json"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"message":"ping"}'
wrk.headers["content-type"] = "application/json"
LUA
wrk_rate() {
  wrk -t2 -c32 -d"${duration}s" -s "$work/post.lua" "http://127.0.0.1:$1/chat" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx:", $0 > "/dev/stderr"}'
}
h2load_rate() {
  h2load -c8 -m4 -D "$duration" -d "$work/body.json" -H 'content-type: application/json' \
    "http://127.0.0.1:$1/chat" | awk '/^finished in/ {gsub(",", ""); print $4}'
}

echo "== Instant fake Ollama: POST /chat for ${duration} s, $(nproc) cores shared by everything"
api_a=$(free_port)
api_b=$(free_port)
start_program a "$api_a" "$instant_port"
pid_a=$program_pid
start_program b "$api_b" "$instant_port"
pid_b=$program_pid
start_nginx "$api_a" "$api_b"
echo "one process, direct:      HTTP/1.1 $(wrk_rate "$api_a") req/s, h2c $(h2load_rate "$api_a") req/s"
echo "two processes behind nginx: HTTP/1.1 $(wrk_rate "$nginx_h1") req/s, h2c $(h2load_rate "$nginx_h2") req/s"
stop "$pid_a" "$pid_b" "$nginx_pid"
rm -rf "$work/a" "$work/b"

echo "== Fake Ollama holding every answer 2 s: $held_count POST /chat in flight at once"
start_program a "$api_a" "$held_port"
pid_a=$program_pid
start_program b "$api_b" "$held_port"
pid_b=$program_pid
start_nginx "$api_a" "$api_b"
echo "at rest: process a $(descriptors "$pid_a") descriptors, $(resident "$pid_a") resident;" \
  "process b $(descriptors "$pid_b") descriptors, $(resident "$pid_b") resident"
# peak_descriptors NAME=PID...: samples every 50 ms until $work/stop exists,
# then prints each one's peak descriptor count and resident memory.
peak_descriptors() {
  python3 - "$work/stop" "$@" <<'PY'
import os, sys, time
stop, named = sys.argv[1], [a.split("=") for a in sys.argv[2:]]
fds = {name: 0 for name, _ in named}
rss = {name: 0 for name, _ in named}
def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
while not os.path.exists(stop):
    for name, pid in named:
        try:
            fds[name] = max(fds[name], len(os.listdir(f"/proc/{pid}/fd")))
            rss[name] = max(rss[name], resident_kib(pid))
        except OSError:
            pass
    time.sleep(0.05)
for name, _ in named:
    print(f"  {name}: peak {fds[name]} descriptors, peak resident {rss[name] / 1024:.1f} MiB")
PY
}
held_run() {
  rm -f "$work/stop"
  peak_descriptors "$@" &
  local sampler=$!
  timeout 120 python3 "$root/bench/api/chat_load.py" "$port" "$held_count" "$pid_a" || true
  touch "$work/stop"
  wait "$sampler"
}
echo "one process, direct:"
port=$api_a held_run "process a=$pid_a"
# Fresh processes for the run through nginx, so that their peaks are its own.
stop "$pid_a" "$pid_b"
rm -rf "$work/a" "$work/b"
start_program a "$api_a" "$held_port"
pid_a=$program_pid
start_program b "$api_b" "$held_port"
pid_b=$program_pid
echo "two processes behind nginx (HTTP/1.1):"
workers=()
for p in $(pgrep -P "$nginx_pid"); do workers+=("nginx worker $p=$p"); done
port=$nginx_h1 held_run "process a=$pid_a" "process b=$pid_b" "${workers[@]}"
for name in a b; do
  if [ -s "$work/$name/err" ]; then
    echo "process $name, standard error:" >&2
    cat "$work/$name/err" >&2
  fi
done
