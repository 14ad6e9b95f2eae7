#!/usr/bin/env bash
# The example systemd unit: systemd-analyze accepts it, and its start commands,
# run as systemd would run them (with the built program in place of
# /usr/bin/corvexis), keep the program serving with its standard input held
# open until "exit" is written into the FIFO.
# Usage: systemd_unit_test.sh UNIT_FILE PROGRAM
set -euo pipefail
unit=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
banner="$here/../support/banner.txt"
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/out" ] && head -c 500 "$work/err" >&2
  exit 1
}

if command -v systemd-analyze >/dev/null; then
  cp "$unit" "$work/corvexis@test.service"
  systemd-analyze verify --man=no "$work/corvexis@test.service" || fail "systemd-analyze verify"
else
  echo "note: systemd-analyze is not installed; the unit's commands are still run" >&2
fi

# The start commands as systemd would run them.
value() { sed -n "s/^$1=//p" "$unit"; }
start_pre=$(value ExecStartPre)
start=$(value ExecStart)
[ -n "$start_pre" ] && [ -n "$start" ] || fail "no ExecStartPre or ExecStart in $unit"
start_pre=${start_pre//\/usr\/bin\/corvexis/$program}
start=${start//\/usr\/bin\/corvexis/$program}
export RUNTIME_DIRECTORY="$work/run"
mkdir "$RUNTIME_DIRECTORY" "$work/etc"

# A loopback port of the system's choice, free when it was asked for.
unused_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(unused_port)
# Nothing listens at the Ollama address, so the chat turn fails.
ollama_port=$(unused_port)
cat >"$work/etc/corvexis.toml" <<TOML
[llm.ollama]
enabled = true
url = "http://127.0.0.1:$ollama_port"
model = "test"

[llm.openai]
enabled = false
url = ""
model = ""

[server.api]
enabled = true
listen_local = true
listen_lan = false
local_ip = "127.0.0.1"
lan_ip = "0.0.0.0"
port = $port
TOML

eval "$start_pre" || fail "ExecStartPre: $start_pre"
[ -p "$RUNTIME_DIRECTORY/console" ] || fail "ExecStartPre made no FIFO"
(cd "$work/etc" && eval "exec $start" >"$work/out" 2>"$work/err") &
pid=$!

answer=
for _ in $(seq 200); do
  answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/ping" || true)
  [ "$answer" = '{"status":"ok"}' ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
  # The listener opens in the background; look again shortly.
  sleep 0.05
done
[ "$answer" = '{"status":"ok"}' ] || fail "no ping answer: $answer"
reply=$(curl -s --max-time 10 "http://127.0.0.1:$port/chat" -H 'content-type: application/json' \
  -d '{"message":"hi"}')
case $reply in
  '{"reply":"Error: '*) ;;
  *) fail "unexpected chat answer: $reply" ;;
esac
kill -0 "$pid" 2>/dev/null || fail "the program ended: its standard input was not held open"
head -c "$(wc -c <"$banner")" "$work/out" | cmp -s - "$banner" || fail "no banner"

echo exit >"$RUNTIME_DIRECTORY/console"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status after \"exit\""
echo "ok"
