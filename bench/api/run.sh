#!/usr/bin/env bash
# Benchmarks of the HTTP API on loopback; starts and stops everything itself.
#  1. GET /ping over HTTP/1.1 keep-alive (wrk) and over h2c (h2load), side by
#     side with nginx answering the same 15-byte JSON with the same headers.
#  2. CHAT_COUNT POST /chat requests in flight at once against a fake Ollama
#     server that holds every answer for 2 s: every answer checked, peak
#     resident memory and thread count of the program printed.
# Usage: bench/api/run.sh  (environment: CORVEXIS=path to the program,
# DURATION=seconds per throughput run, CHAT_COUNT=requests in flight)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
duration=${DURATION:-10}
chat_count=${CHAT_COUNT:-9000}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"

api_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)
ollama_port=$(free_port)
vary="origin, access-control-request-method, access-control-request-headers"

# The fake Ollama server.
python3 "$here/fake_ollama.py" "$ollama_port" 2 &
pids+=($!)

# The program, its console held open on a pipe.
cat > "$work/corvexis.toml" <<TOML
[llm.ollama]
enabled = true
url = "http://127.0.0.1:$ollama_port"
model = "bench"

[llm.openai]
enabled = false
url = "https://api.openai.com/v1"
model = "gpt-4o-mini"

[server.api]
enabled = true
listen_local = true
listen_lan = false
local_ip = "127.0.0.1"
lan_ip = "0.0.0.0"
port = $api_port
TOML
mkfifo "$work/console"
(cd "$work" && exec "$program" < "$work/console" > "$work/out" 2> "$work/err") &
program_pid=$!
pids+=($program_pid)
exec 3> "$work/console"

# nginx with as many workers as the program has runtime threads.
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_h1_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    keepalive_requests 1000000;
    location = /ping {
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header vary "$vary";
      return 200 '{"status":"ok"}';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

wait_port "$ollama_port"
wait_port "$api_port"
wait_port "$nginx_h1_port"
wait_port "$nginx_h2_port"

wrk_rate() {
  wrk -t1 -c64 -d"${duration}s" "http://127.0.0.1:$1/ping" | awk '/Requests\/sec/ {print $2}'
}
h2load_rate() {
  h2load -c16 -m32 -D "$duration" "http://127.0.0.1:$1/ping" |
    awk '/^finished in/ {gsub(",", ""); print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "GET /ping, ${duration} s per run, $(nproc) cores shared by client and server"
h1_ours=$(wrk_rate "$api_port")
h1_nginx=$(wrk_rate "$nginx_h1_port")
echo "HTTP/1.1 keep-alive (wrk -c64): corvexis $h1_ours req/s, nginx $h1_nginx req/s," \
  "ratio $(ratio "$h1_ours" "$h1_nginx")"
h2_ours=$(h2load_rate "$api_port")
h2_nginx=$(h2load_rate "$nginx_h2_port")
echo "h2c (h2load -c16 -m32): corvexis $h2_ours req/s, nginx $h2_nginx req/s," \
  "ratio $(ratio "$h2_ours" "$h2_nginx")"

echo "POST /chat, $chat_count in flight, fake Ollama holding each answer 2 s"
timeout 300 python3 "$here/chat_load.py" "$api_port" "$chat_count" "$program_pid"
if [ -s "$work/err" ]; then
  echo "program's standard error:" >&2
  cat "$work/err" >&2
fi
