#!/usr/bin/env bash
# Benchmarks of the HTTP API on loopback, side by side with nginx and h2o;
# starts and stops everything itself and prints one table with the ratios.
#  1. GET /ping over HTTP/1.1 keep-alive (wrk -c64) and over h2c (h2load -c32
#     -m16) against nginx and h2o answering the same 15-byte JSON with the
#     same headers (h2o from a file, nginx with `return`).
#  2. POST /chat throughput with 32 connections, and the median latency at one
#     request at a time, against nginx `proxy_pass`; the program and the proxy
#     both go to the same instant fake Ollama (a second nginx answering
#     /api/chat with a fixed chat answer). Every answer's status and body is
#     checked.
#  3. CHAT_COUNT POST /chat requests in flight at once against a fake Ollama
#     server that holds every answer for 2 s: every answer checked, peak
#     resident memory and thread count of the program printed.
# Usage: bench/api/run.sh  (environment: CORVEXIS=path to the program,
# DURATION=seconds per throughput or latency run, CHAT_COUNT=requests in
# flight, 0 to skip; BENCH_TRACE=1 traces the script with times). bench/setup
# installs h2o.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && { PS4='+ $(date +%T.%N) '; set -x; }

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
duration=${DURATION:-10}
chat_count=${CHAT_COUNT:-9000}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }
for tool in nginx h2o wrk h2load python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup, bench/setup)" >&2; exit 1; }
done

# shellcheck source=../lib.sh
. "$here/../lib.sh"

read -r nginx_h1_port nginx_h2_port h2o_port fake_port slow_fake_port fast_api_port \
  slow_api_port < <(free_ports 7)
# What Ollama answers to a chat request, and what the program makes of it.
chat_answer='{"model":"bench","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":"pong"},"done":true}'
chat_reply='{"reply":"pong"}'
chat_body='{"message":"ping"}'
workers=$(nproc)

# Starts the program (NAME, Ollama URL, API port), its console held open on a
# pipe (descriptor 3); sets api_port and program_pid.
start_program() {
  local dir=$work/program-$1
  api_port=$3
  mkdir -p "$dir"
  write_settings "$dir/corvexis.toml" "$2" true "$api_port"
  start_console_program "$dir" "$program"
  wait_port "$api_port"
}

# Stops the program started last: `exit` on its console, then waits up to 10 s.
stop_program() {
  stop_console_program
  local dir=$work/program-$1
  for _ in $(seq 200); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$program_pid" 2>/dev/null || true
  if [ -s "$dir/err" ]; then
    echo "program's standard error ($1):" >&2
    cat "$dir/err" >&2
  fi
}

# The instant fake Ollama: an nginx of its own answering every chat request at
# once with the same fixed answer.
mkdir -p "$work/fake"
{
  nginx_head "$work/fake" "$workers"
  cat <<CONF
  server {
    listen 127.0.0.1:$fake_port;
    location = /api/chat {
      default_type application/json;
      return 200 '$chat_answer';
    }
  }
}
CONF
} > "$work/fake/nginx.conf"
nginx -p "$work/fake" -c "$work/fake/nginx.conf" -g 'daemon off;' &
pids+=($!)

# The peer nginx, with as many workers as the program has runtime threads:
# /ping answered itself, /chat passed on to the fake Ollama over a new
# connection each time (no upstream keep-alive), as the program does.
mkdir -p "$work/nginx"
{
  nginx_head "$work/nginx" "$workers"
  cat <<CONF
  server {
    listen 127.0.0.1:$nginx_h1_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    keepalive_requests 1000000;
CONF
  nginx_ping_location
  cat <<CONF
    location = /chat {
      proxy_pass http://127.0.0.1:$fake_port/api/chat;
    }
  }
}
CONF
} > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

# h2o serving the same body from a file with the same headers (no etag, no
# last-modified, no server name), h2c accepted on the plain listener.
mkdir -p "$work/h2o"
printf '%s' "$ping_body" > "$work/h2o/ping.json"
cat > "$work/h2o/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $h2o_port
num-threads: $workers
server-name: ""
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
user: $(id -un)
hosts:
  default:
    paths:
      /ping:
        file.file: $work/h2o/ping.json
        file.etag: OFF
        header.add: "access-control-allow-origin: *"
        header.add: "vary: $vary"
        header.unset: last-modified
        header.unset: accept-ranges
CONF
h2o -c "$work/h2o/h2o.conf" > "$work/h2o/out" 2>&1 &
pids+=($!)

# Load scripts for wrk: a POST /chat with a JSON body whose answers are all
# checked (status 200 and the exact body given as the script's argument).
cat > "$work/chat.lua" <<LUA
wrk.method = "POST"
wrk.body = '$chat_body'
wrk.headers["content-type"] = "application/json"
local want
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) want = args[1]; bad = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= want then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("wrong answers: %d\n", total))
end
LUA

wait_port "$fake_port"
wait_port "$nginx_h1_port"
wait_port "$nginx_h2_port"
wait_port "$h2o_port"
start_program fast "http://127.0.0.1:$fake_port" "$fast_api_port"

# Each run's full output is kept in the work folder; the figures go to
# variables. A run with wrong or non-2xx answers ends the script.
run_wrk() {  # NAME WRK-ARGUMENTS...
  local name=$1
  shift
  wrk "$@" > "$work/$name.txt"
  if grep -Eq 'Non-2xx|wrong answers: [1-9]|Socket errors' "$work/$name.txt"; then
    echo "$name: failed answers" >&2
    cat "$work/$name.txt" >&2
    exit 1
  fi
}
rate_of() { awk '/Requests\/sec/ {print $2}' "$work/$1.txt"; }
# The median of wrk's latency distribution, in microseconds.
median_us_of() {
  awk '$1 == "50%" {
    v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    f = (unit == "us") ? 1 : (unit == "ms") ? 1000 : (unit == "s") ? 1000000 : 0
    printf "%.0f", v * f
  }' "$work/$1.txt"
}
ping_h1() {
  run_wrk "$1" -t1 -c64 -d"${duration}s" "http://127.0.0.1:$2/ping"
  rate_of "$1"
}
ping_h2() {
  h2load -c32 -m16 -D "$duration" "http://127.0.0.1:$2/ping" > "$work/$1.txt"
  if ! grep -Eq '^status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx' "$work/$1.txt" ||
     ! grep -Eq ' [0-9]+ succeeded, 0 failed, 0 errored' "$work/$1.txt"; then
    echo "$1: failed answers" >&2
    cat "$work/$1.txt" >&2
    exit 1
  fi
  awk '/^finished in/ {gsub(",", ""); print $4}' "$work/$1.txt"
}
chat_rate() {
  run_wrk "$1" -t1 -c32 -d"${duration}s" -s "$work/chat.lua" "http://127.0.0.1:$2/chat" -- "$3"
  rate_of "$1"
}
chat_latency() {
  run_wrk "$1" -t1 -c1 -d"${duration}s" --latency -s "$work/chat.lua" \
    "http://127.0.0.1:$2/chat" -- "$3"
  median_us_of "$1"
}

echo "$(date -u '+%F %H:%M UTC'), $workers cores shared by clients and servers," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), ${duration} s per run"
h1_ours=$(ping_h1 h1-ours "$api_port")
h1_nginx=$(ping_h1 h1-nginx "$nginx_h1_port")
h1_h2o=$(ping_h1 h1-h2o "$h2o_port")
h2_ours=$(ping_h2 h2-ours "$api_port")
h2_nginx=$(ping_h2 h2-nginx "$nginx_h2_port")
h2_h2o=$(ping_h2 h2-h2o "$h2o_port")
chat_ours=$(chat_rate chat-ours "$api_port" "$chat_reply")
chat_nginx=$(chat_rate chat-nginx "$nginx_h1_port" "$chat_answer")
lat_ours=$(chat_latency lat-ours "$api_port" "$chat_reply")
lat_nginx=$(chat_latency lat-nginx "$nginx_h1_port" "$chat_answer")
stop_program fast

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
better() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b) ? a : b}'; }
row() { printf '| %s | %s | %s | %s |\n' "$@"; }
h1_best=$(better "$h1_nginx" "$h1_h2o")
echo
row "What" "corvexis" "peer" "ratio"
row "---" "---:" "---:" "---:"
row "GET /ping HTTP/1.1, wrk -c64 (req/s)" "$h1_ours" \
  "nginx $h1_nginx, h2o $h1_h2o" "$(ratio "$h1_ours" "$h1_best") of the better"
row "GET /ping h2c, h2load -c32 -m16 (req/s)" "$h2_ours" \
  "h2o $h2_h2o, nginx $h2_nginx" "$(ratio "$h2_ours" "$h2_h2o") of h2o"
row "POST /chat, wrk -c32, instant fake (turns/s)" "$chat_ours" \
  "nginx proxy_pass $chat_nginx" "$(ratio "$chat_ours" "$chat_nginx")"
row "POST /chat median latency, wrk -c1 (us)" "$lat_ours" \
  "nginx proxy_pass $lat_nginx" "$(ratio "$lat_ours" "$lat_nginx")x the time"

if [ "$chat_count" -gt 0 ]; then
  echo
  echo "POST /chat, $chat_count in flight, fake Ollama holding each answer 2 s"
  python3 "$here/fake_ollama.py" "$slow_fake_port" 2 &
  pids+=($!)
  wait_port "$slow_fake_port"
  start_program slow "http://127.0.0.1:$slow_fake_port" "$slow_api_port"
  timeout 300 python3 "$here/chat_load.py" "$api_port" "$chat_count" "$program_pid"
  stop_program slow
fi
