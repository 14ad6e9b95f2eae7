# Shared set-up of the loopback benchmark scripts, sourced after `set -euo
# pipefail`: a work folder, the processes started (add their ids to `pids`),
# both removed and stopped on exit; descriptors up to the hard limit; no proxy
# between the scripts and the loopback servers; and port helpers. Installs the
# benchmark tools first (nginx, wrk, h2load, hyperfine) when they are missing.

"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/setup" bench

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Every in-flight chat turn holds two descriptors in the program.
ulimit -n "$(ulimit -Hn)"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

# A loopback port that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# N distinct such ports on one line, from one interpreter start (which takes
# seconds on a loaded machine).
free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# Waits up to 10 s until something listens on the port; ends the script if not.
wait_port() {
  for _ in $(seq 200); do
    if (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# write_settings FILE OLLAMA_URL API_ENABLED API_PORT: the program's settings,
# the API on loopback only.
write_settings() {
  cat >"$1" <<TOML
[llm.ollama]
enabled = true
url = "$2"
model = "bench"

[llm.openai]
enabled = false
url = "https://api.openai.com/v1"
model = "gpt-4o-mini"

[server.api]
enabled = $3
listen_local = true
listen_lan = false
local_ip = "127.0.0.1"
lan_ip = "0.0.0.0"
port = $4
TOML
}

# start_console_program DIR COMMAND...: runs COMMAND (the program, perhaps
# behind taskset) in DIR, which holds its settings, its console reading the
# FIFO DIR/console that stays open on descriptor 3 until stop_console_program;
# its output goes to DIR/out and DIR/err. Sets program_pid, added to pids.
start_console_program() {
  local dir=$1
  shift
  mkfifo "$dir/console"
  (cd "$dir" && exec "$@" < "$dir/console" > "$dir/out" 2> "$dir/err") &
  program_pid=$!
  pids+=("$program_pid")
  exec 3> "$dir/console"
}

# stop_console_program: `exit` on the console of the program started last,
# then the console closed; the program ends on its own.
stop_console_program() {
  echo exit >&3
  exec 3>&-
}

# What the program answers to GET /ping, and its vary header: the reference
# servers are set up to answer the same.
ping_body='{"status":"ok"}'
vary="origin, access-control-request-method, access-control-request-headers"

# nginx_ping_location: an nginx location answering GET /ping as the program
# does.
nginx_ping_location() {
  cat <<CONF
    location = /ping {
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header vary "$vary";
      return 200 '$ping_body';
    }
CONF
}

# nginx_head DIR WORKERS: the start of an nginx.conf that keeps its pid, logs
# and temporary files in DIR, up to the open http block.
nginx_head() {
  cat <<CONF
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $1;
  proxy_temp_path $1;
  fastcgi_temp_path $1;
  uwsgi_temp_path $1;
  scgi_temp_path $1;
CONF
}
