#!/usr/bin/env bash
# The HTTP API over TLS on loopback, side by side with nginx holding the same
# certificate and key (`listen ... ssl http2`, one worker per core, answering
# /ping with the same 15-byte JSON and headers); starts and stops everything
# itself and prints one table with the ratios. Both servers use TLS 1.3 with
# OpenSSL's defaults and an EC P-256 certificate made by the script. Both run
# on the same SERVER_CPUS processors (default 0-1; nginx with one worker per
# processor there, the program with its one worker per usable processor), the
# clients on all the others: a handshake costs the client as much as the
# server, so clients on shared processors would measure themselves.
#  1. GET /ping over HTTP/1.1 keep-alive (wrk -t2 -c64) and over h2 by ALPN
#     (h2load -c32 -m16).
#  2. New TLS handshakes per second: h2load opens HANDSHAKE_CONNECTIONS
#     connections, HANDSHAKE_BATCH at a time, one GET /ping on each (h2 by
#     ALPN, and HTTP/1.1 with --h1). The clients never resume a session (each
#     connection is a full handshake); both servers issue session tickets as
#     they do by default (nginx: ssl_session_tickets on, no session cache; the
#     program: tickets, no session cache). Beside each rate, the servers'
#     processor time per connection, from /proc.
# Usage: bench/tls/run.sh  (environment: CORVEXIS=path to the program,
# DURATION=seconds per throughput run, HANDSHAKE_CONNECTIONS, HANDSHAKE_BATCH,
# SERVER_CPUS, CLIENTS=parallel h2load processes for the handshakes).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
duration=${DURATION:-10}
handshakes=${HANDSHAKE_CONNECTIONS:-20000}
batch=${HANDSHAKE_BATCH:-250}
server_cpus=${SERVER_CPUS:-0-1}
clients=${CLIENTS:-8}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"
for tool in nginx wrk h2load openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup bench)" >&2; exit 1; }
done

read -r nginx_port api_port < <(free_ports 2)
workers=$(taskset -c "$server_cpus" nproc)
# Every processor this script may use but the servers'.
client_cpus=$(python3 -c 'import os, sys
def parse(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - parse(sys.argv[1]))))' "$server_cpus")
[ -n "$client_cpus" ] || { echo "no processors left for the clients" >&2; exit 1; }
on_clients() { taskset -c "$client_cpus" "$@"; }

# One certificate for both servers, for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

mkdir -p "$work/nginx"
{
  nginx_head "$work/nginx" "$workers"
  cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
CONF
  nginx_ping_location
  cat <<CONF
  }
}
CONF
} > "$work/nginx/nginx.conf"
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")

mkdir -p "$work/program"
write_settings "$work/program/corvexis.toml" "http://127.0.0.1:$(free_port)" true "$api_port"
printf 'tls_cert = "%s"\ntls_key = "%s"\n' "$work/cert.pem" "$work/key.pem" \
  >> "$work/program/corvexis.toml"
start_console_program "$work/program" taskset -c "$server_cpus" "$program"
wait_port "$api_port"
wait_port "$nginx_port"
if [ -s "$work/program/err" ]; then cat "$work/program/err" >&2; exit 1; fi
# The processes whose processor time is the server's: nginx's master and
# workers, the program (all its threads).
mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() {  # PID...: their user and system time together, in clock ticks
  local pid total=0
  for pid in "$@"; do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo "$total"
}

check_h2load() {  # FILE
  if ! grep -Eq '^status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx' "$1" ||
     ! grep -Eq ' [0-9]+ succeeded, 0 failed, 0 errored' "$1"; then
    echo "$1: failed answers" >&2
    cat "$1" >&2
    exit 1
  fi
}
ping_h1() {  # NAME PORT
  on_clients wrk -t2 -c64 -d"${duration}s" "https://127.0.0.1:$2/ping" > "$work/$1.txt"
  if grep -Eq 'Non-2xx|Socket errors' "$work/$1.txt"; then
    echo "$1: failed answers" >&2
    cat "$work/$1.txt" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$work/$1.txt"
}
ping_h2() {  # NAME PORT
  on_clients h2load -t2 -c32 -m16 -D "$duration" "https://127.0.0.1:$2/ping" > "$work/$1.txt"
  check_h2load "$work/$1.txt"
  grep -q 'Application protocol: h2' "$work/$1.txt" || { echo "$1: not h2" >&2; exit 1; }
  awk '/^finished in/ {gsub(",", ""); print $4}' "$work/$1.txt"
}
# New connections per second: rounds of CLIENTS h2load processes at once, each
# opening BATCH connections with one request on each, until HANDSHAKES
# connections; the time of all rounds together. Prints the rate and the
# server's processor time per connection (ms), read from /proc before and
# after: the rate is bound by the clients, the processor time is the server's
# own cost.
handshake_rate() {  # NAME PORT "SERVER PIDS" [--h1]
  local name=$1 port=$2 server_pids=$3
  shift 3
  local rounds=$(( handshakes / (batch * clients) )) start end c ticks_before ticks_after
  # shellcheck disable=SC2086
  ticks_before=$(cpu_ticks $server_pids)
  start=$(date +%s.%N)
  for _ in $(seq "$rounds"); do
    for c in $(seq "$clients"); do
      on_clients h2load "$@" -t1 -c"$batch" -n"$batch" "https://127.0.0.1:$port/ping" \
        > "$work/$name-$c.txt" &
    done
    wait $(jobs -p | tail -n "$clients")
    for c in $(seq "$clients"); do check_h2load "$work/$name-$c.txt"; done
  done
  end=$(date +%s.%N)
  # shellcheck disable=SC2086
  ticks_after=$(cpu_ticks $server_pids)
  awk -v n=$(( rounds * batch * clients )) -v a="$start" -v b="$end" \
    -v t=$(( ticks_after - ticks_before )) -v hz="$ticks_per_second" \
    'BEGIN {printf "%.0f %.3f\n", n / (b - a), t * 1000 / hz / n}'
}

echo "$(date -u '+%F %H:%M UTC'), servers on processors $server_cpus ($workers)," \
  "clients on $client_cpus, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "${duration} s per run, $handshakes handshakes, $clients clients of $batch at a time"
h1_ours=$(ping_h1 h1-ours "$api_port")
h1_nginx=$(ping_h1 h1-nginx "$nginx_port")
h2_ours=$(ping_h2 h2-ours "$api_port")
h2_nginx=$(ping_h2 h2-nginx "$nginx_port")
read -r hs_h2_ours cpu_h2_ours < <(handshake_rate hs-h2-ours "$api_port" "$program_pid")
read -r hs_h2_nginx cpu_h2_nginx < <(handshake_rate hs-h2-nginx "$nginx_port" "${nginx_pids[*]}")
read -r hs_h1_ours cpu_h1_ours < <(handshake_rate hs-h1-ours "$api_port" "$program_pid" --h1)
read -r hs_h1_nginx cpu_h1_nginx < <(handshake_rate hs-h1-nginx "$nginx_port" "${nginx_pids[*]}" --h1)
tls_version=$(awk '/^TLS Protocol:/ {print $3}' "$work/h2-ours.txt")
stop_console_program

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
row() { printf '| %s | %s | %s | %s |\n' "$@"; }
echo
row "What ($tls_version)" "corvexis" "nginx" "ratio"
row "---" "---:" "---:" "---:"
row "GET /ping HTTP/1.1 keep-alive, wrk -t2 -c64 (req/s)" "$h1_ours" "$h1_nginx" \
  "$(ratio "$h1_ours" "$h1_nginx")"
row "GET /ping h2 by ALPN, h2load -c32 -m16 (req/s)" "$h2_ours" "$h2_nginx" \
  "$(ratio "$h2_ours" "$h2_nginx")"
row "New handshakes, h2, one GET each (conn/s)" "$hs_h2_ours" "$hs_h2_nginx" \
  "$(ratio "$hs_h2_ours" "$hs_h2_nginx")"
row "New handshakes, HTTP/1.1, one GET each (conn/s)" "$hs_h1_ours" "$hs_h1_nginx" \
  "$(ratio "$hs_h1_ours" "$hs_h1_nginx")"
row "Server processor time per new connection, h2 (ms, lower is better)" "$cpu_h2_ours" \
  "$cpu_h2_nginx" "$(ratio "$cpu_h2_ours" "$cpu_h2_nginx")"
row "Server processor time per new connection, HTTP/1.1 (ms, lower is better)" "$cpu_h1_ours" \
  "$cpu_h1_nginx" "$(ratio "$cpu_h1_ours" "$cpu_h1_nginx")"
