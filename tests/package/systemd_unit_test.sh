#!/usr/bin/env bash
# The systemd unit: systemd-analyze accepts it (its manual page reference
# checked against the page given, whether or not the package is installed)
# and rates its sandbox 2.0 or lower; its start commands, run as systemd would
# run them (with the built program in place of /usr/bin/corvexis) inside the
# same restrictions built by other means, keep the program serving with its
# standard input held open until "exit" is written into the FIFO.
#
# systemd itself does not run here, so the sandbox is rebuilt with a mount
# and UTS namespace (unshare), an unused user and group without capabilities
# and with no_new_privs (setpriv). What that leaves out, and only systemd
# checks: the seccomp filters (SystemCallFilter, SystemCallArchitectures,
# RestrictAddressFamilies, RestrictNamespaces, RestrictRealtime,
# RestrictSUIDSGID, LockPersonality, MemoryDenyWriteExecute), the user
# namespace of PrivateUsers, the device cgroup of DevicePolicy, ProtectClock,
# ProtectKernelModules and RemoveIPC. The sandboxed run needs root; without it
# the test stops with status 77 (skipped) after the systemd-analyze checks.
# Usage: systemd_unit_test.sh UNIT_FILE PROGRAM MAN_PAGE
set -euo pipefail
unit=$1
program=$2
man_page=$3
here=$(cd "$(dirname "$0")" && pwd)
banner="$here/../support/banner.txt"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/err" ] && head -c 500 "$work/err" >&2
  exit 1
}

# systemd-analyze reads the unit under an instance name. Its check of the
# "man:" documentation runs man, which looks only in MANPATH when that is set:
# the result is the same with the package installed or not.
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (Debian package systemd)"
cp "$unit" "$work/corvexis@test.service"
mkdir -p "$work/man/man1"
case $man_page in
  *.gz) cp "$man_page" "$work/man/man1/corvexis.1.gz" ;;
  *) gzip -9 -n -c "$man_page" >"$work/man/man1/corvexis.1.gz" ;;
esac
MANPATH="$work/man" systemd-analyze verify "$work/corvexis@test.service" ||
  fail "systemd-analyze verify"
rating=$(systemd-analyze security --offline=true "$work/corvexis@test.service" 2>&1 | tail -n 1)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$rating")
[ -n "$exposure" ] || fail "no rating from systemd-analyze security: $rating"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is over 2.0: $rating"
echo "ok - systemd-analyze security: $exposure"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
  echo "note: the sandboxed run needs root, unshare and setpriv; skipped" >&2
  exit 77
fi

# The restrictions rebuilt below; each must be in the unit as written here.
for line in DynamicUser=yes CapabilityBoundingSet= AmbientCapabilities= NoNewPrivileges=yes \
            UMask=0077 LimitNOFILE=65536 ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
            PrivateDevices=yes PrivateMounts=yes ProtectProc=invisible ProcSubset=pid \
            ProtectHostname=yes ProtectKernelLogs=yes ProtectKernelTunables=yes \
            ProtectControlGroups=yes; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line, which this test rebuilds"
done

# The start commands as systemd would run them.
value() { sed -n "s/^$1=//p" "$unit"; }
start_pre=$(value ExecStartPre)
start=$(value ExecStart)
[ -n "$start_pre" ] && [ -n "$start" ] || fail "no ExecStartPre or ExecStart in $unit"
# The program is copied beside the settings, so that it is found wherever the
# build is (a home folder is hidden in the sandbox).
mkdir "$work/bin" "$work/etc" "$work/run"
cp "$program" "$work/bin/corvexis"
start_pre=${start_pre//\/usr\/bin\/corvexis/$work/bin/corvexis}
start=${start//\/usr\/bin\/corvexis/$work/bin/corvexis}

# A user and group that no account has, as DynamicUser allocates; the
# settings readable by it, the runtime directory its own.
uid=61934
chmod 755 "$work" "$work/bin" "$work/etc"
chown "$uid:$uid" "$work/run"
chmod 755 "$work/run"

# Loopback ports of the system's choice, free when they were asked for.
unused_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(unused_port)
ollama_port=$(unused_port)
python3 "$here/../../bench/api/fake_ollama.py" "$ollama_port" 0 >"$work/ollama.log" 2>&1 &
pids+=($!)
# The fake starts in the background: the chat turn below needs it listening.
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ollama_port") 2>/dev/null && break
  sleep 0.05
done
(exec 3<>"/dev/tcp/127.0.0.1/$ollama_port") 2>/dev/null || fail "the fake Ollama does not listen"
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
chmod 644 "$work/etc/corvexis.toml"

# The sandbox, built in a new mount and UTS namespace by the shell that then
# becomes the command ($1...). The test's folder stays visible at its place,
# read-only but for the runtime directory, as systemd keeps the working and
# runtime directories.
sandbox_setup='
set -eu
exec 9<"$WORK"
# PrivateMounts: nothing done here reaches the host.
mount --make-rprivate /
# ProtectSystem=strict: every file system read-only but /dev, /proc and /sys
# (below); ProtectKernelTunables and ProtectControlGroups: /sys read-only too.
findmnt -rn -o TARGET,OPTIONS | while read -r target options; do
  case $target in /proc | /proc/* | /dev | /dev/*) continue ;; esac
  case $options in ro,* | ro) continue ;; esac
  mount -o remount,bind,ro "$target"
done
# ProtectHome: empty, inaccessible home folders. PrivateTmp: empty temporary
# folders of its own.
for dir in /home /root /run/user; do
  if [ -d "$dir" ]; then mount -t tmpfs -o mode=000,nosuid,nodev,noexec tmpfs "$dir"; fi
done
for dir in /tmp /var/tmp; do
  if [ -d "$dir" ]; then mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dir"; fi
done
# PrivateDevices: a /dev with only the pseudo devices (no kmsg either:
# ProtectKernelLogs).
mount -t tmpfs -o mode=755,nosuid,noexec tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
# ProtectProc=invisible, ProcSubset=pid: only its own processes, and no
# /proc/sys, /proc/kmsg or other kernel files.
mount -t proc -o hidepid=invisible,subset=pid,nosuid,nodev,noexec proc /proc
# The test folder back in place, read-only, its runtime directory writable.
mkdir -p "$WORK"
mount --no-canonicalize --bind /proc/self/fd/9 "$WORK"
mount -o remount,bind,ro "$WORK"
mount --bind "$WORK/run" "$WORK/run"
mount -o remount,bind,rw "$WORK/run"
exec 9<&-
# ProtectHostname: a host name of its own.
hostname corvexis-sandbox
# LimitNOFILE, UMask, then DynamicUser without capabilities, NoNewPrivileges.
# (Where the limit cannot be raised, as in some containers, the hard limit.)
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -H -n)"
umask 0077
cd "$WORK/etc"
exec setpriv --reuid="$UID_" --regid="$UID_" --clear-groups --inh-caps=-all \
  --bounding-set=-all --no-new-privs -- "$@"
'
# Called in a subshell: the command takes the subshell's place, so that its
# process number is the program's.
sandboxed() {
  WORK="$work" UID_="$uid" exec unshare --mount --uts -- bash -c "$sandbox_setup" sandbox "$@"
}

# First a probe of what the sandbox hides, as the service's user.
probe='
set -u
fails=0
no() { if eval "$1" 2>/dev/null; then echo "FAILED: $2" >&2; fails=$((fails + 1)); fi; }
no "touch /usr/corvexis-probe" "the system is writable"
no "touch ./corvexis-probe" "the working directory is writable"
no "ls -A /root | grep -q ." "a home folder is visible"
# Only the way to the test folder, made afresh, is in /tmp.
no "ls -A /tmp | grep -v -x -q -F \"\${WORK#/tmp/}\"" "the /tmp of the host is visible"
no "test -e /dev/vda || test -e /dev/kmsg" "a hardware device or the kernel log is visible"
no "test -e /proc/sys/kernel" "/proc/sys is visible"
no "test -d /proc/1" "another process is visible"
no "hostname probe" "the host name can be changed"
touch "$RUNTIME_DIRECTORY/probe" || { echo "FAILED: the runtime directory is read-only" >&2; fails=$((fails + 1)); }
rm -f "$RUNTIME_DIRECTORY/probe"
test "$(id -u):$(id -g):$(id -G)" = "$UID_:$UID_:$UID_" || { echo "FAILED: ids $(id)" >&2; fails=$((fails + 1)); }
grep -q "^CapBnd:[[:space:]]*0*\$" /proc/self/status || { echo "FAILED: capabilities left" >&2; fails=$((fails + 1)); }
grep -q "^NoNewPrivs:[[:space:]]*1\$" /proc/self/status || { echo "FAILED: no no_new_privs" >&2; fails=$((fails + 1)); }
test "$(umask)" = 0077 || { echo "FAILED: umask $(umask)" >&2; fails=$((fails + 1)); }
exit "$fails"
'
export RUNTIME_DIRECTORY="$work/run"
(sandboxed /bin/sh -c "$probe") || fail "the sandbox probe"
echo "ok - the sandbox hides what the unit hides"

(sandboxed /bin/sh -c "$start_pre") || fail "ExecStartPre: $start_pre"
[ -p "$RUNTIME_DIRECTORY/console" ] || fail "ExecStartPre made no FIFO"
sandboxed /bin/sh -c "exec $start" >"$work/out" 2>"$work/err" &
pid=$!
pids+=("$pid")

answer=
for _ in $(seq 200); do
  answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/ping" || true)
  [ "$answer" = '{"status":"ok"}' ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
  # The listener opens in the background; look again shortly.
  sleep 0.05
done
[ "$answer" = '{"status":"ok"}' ] || fail "no ping answer: $answer"
# The fake Ollama answers "pong": the chat turn reached it from the sandbox.
reply=$(curl -s --max-time 10 "http://127.0.0.1:$port/chat" -H 'content-type: application/json' \
  -d '{"message":"hi"}')
[ "$reply" = '{"reply":"pong"}' ] || fail "unexpected chat answer: $reply"
kill -0 "$pid" 2>/dev/null || fail "the program ended: its standard input was not held open"
head -c "$(wc -c <"$banner")" "$work/out" | cmp -s - "$banner" || fail "no banner"
# The program that served is the sandboxed one.
grep -q "^Uid:[[:space:]]*$uid[[:space:]]" "/proc/$pid/status" || fail "the program does not run as $uid"
grep -q "^CapEff:[[:space:]]*0*$" "/proc/$pid/status" || fail "the program has capabilities"

echo exit >"$RUNTIME_DIRECTORY/console"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after \"exit\""
echo "ok"
