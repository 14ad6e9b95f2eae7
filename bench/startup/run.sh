#!/usr/bin/env bash
# Start-up and idle memory of the program; starts and stops everything itself.
#  1. Start to banner: `echo exit | corvexis` with the API off, against a C++
#     hello-world reading the same settings file (hello.cpp, compiled here),
#     both through the same shell pipe (hyperfine). Beside the wall time, which
#     moves with the machine's load: instructions executed (valgrind, when
#     installed), page faults and shared libraries loaded, which do not.
#  2. Idle memory with the API on and nothing connected: VmRSS, anonymous and
#     file-backed pages, threads, and the mappings holding the most pages.
# Usage: bench/startup/run.sh  (environment: CORVEXIS=path to the program,
# RUNS=hyperfine runs per command). bench/setup installs valgrind and time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${CORVEXIS:-$root/build/corvexis}
runs=${RUNS:-100}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
command -v hyperfine >/dev/null || { echo "missing hyperfine (scripts/setup)" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$here/../lib.sh"

# Settings written to the work folder; API on or off.
settings() {
  write_settings "$work/corvexis.toml" "http://127.0.0.1:11434" "$1" "${2:-0}"
}

c++ -std=c++20 -O2 -o "$work/hello" "$here/hello.cpp"
hello=$work/hello
cd "$work"
settings false

echo "$(date -u '+%F %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Start to banner, piped exit, API off ($runs runs each):"
hyperfine --style none -w 10 -r "$runs" --export-csv "$work/startup.csv" \
  -n corvexis "echo exit | $program > /dev/null" \
  -n hello "echo exit | $hello > /dev/null" > /dev/null 2>&1
# Columns: command, mean, stddev, median, user, system, min, max (seconds).
awk -F, 'NR > 1 {printf "  %-8s median %6.2f ms  mean %6.2f ms (sd %5.2f)  user+sys %6.2f ms\n",
    $1, $4 * 1000, $2 * 1000, $3 * 1000, ($5 + $6) * 1000; med[NR] = $4; cpu[NR] = $5 + $6}
  END {printf "  ratio: median %.2fx, user+sys %.2fx\n", med[2] / med[3], cpu[2] / cpu[3]}' \
  "$work/startup.csv"

# Figures that do not move with the load.
faults() { /usr/bin/time -f '%R' sh -c "echo exit | $1 > /dev/null" 2>&1 >/dev/null | tail -1; }
# Counted as the issue counts them: with the loader and the vDSO.
libraries() { ldd "$1" | wc -l; }
instructions() {
  echo exit | valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    awk '/refs:/ {gsub(",", "", $NF); print $NF}'
}
for name in corvexis hello; do
  binary=$program
  [ "$name" = hello ] && binary=$hello
  line="  $name: $(libraries "$binary") shared libraries, $(faults "$binary") minor page faults"
  if command -v valgrind >/dev/null; then
    line="$line, $(instructions "$binary") instructions"
  fi
  echo "$line"
done

echo
echo "Idle memory, API on, nothing connected:"
port=$(free_port)
settings true "$port"
mkfifo "$work/console"
"$program" < "$work/console" > "$work/out" 2> "$work/err" &
pid=$!
pids+=("$pid")
exec 3> "$work/console"
wait_port "$port"
# Let the worker threads settle in their waits.
sleep 1
awk '/^(VmRSS|RssAnon|RssFile|VmHWM|Threads):/ {printf "  %s %s %s\n", $1, $2, $3}' \
  "/proc/$pid/status"
awk '/^(Pss|Private_Clean|Private_Dirty|Shared_Clean):/ {printf "  %s %s %s\n", $1, $2, $3}' \
  "/proc/$pid/smaps_rollup"
echo "  $(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l) shared objects" \
  "mapped; resident KiB by file (largest 12):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "") ? "[anonymous]" : $6}
  /^Rss:/ {rss[name] += $2}
  END {for (n in rss) print rss[n], n}' "/proc/$pid/smaps" | sort -rn | head -12 |
  awk '{printf "  %6d %s\n", $1, $2}'
echo exit >&3
exec 3>&-
wait "$pid" || true
