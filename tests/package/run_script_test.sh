#!/usr/bin/env bash
# scripts/run builds the program alone and keeps the build's output to itself
# unless the build fails. A copy of the scripts runs with a stand-in for cmake
# that records its arguments, prints a build's worth of lines and leaves a
# stand-in program at build/corvexis.
# Usage: run_script_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/run" "$source_dir/scripts/build" "$source_dir/scripts/setup" \
  "$source_dir/scripts/lib.sh" "$work/tree/scripts/"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_CALLS"
if [ "$1" = --build ]; then
  for i in $(seq 183); do echo "[$i/183] Building CXX object noise_$i.o"; done
  [ -z "${CMAKE_FAILS:-}" ] || { echo "noise.cpp:1: error: the build broke" >&2; exit 1; }
  mkdir -p build
  printf '#!/bin/sh\necho "the program ran with: $*"\n' >build/corvexis
  chmod +x build/corvexis
fi
STUB
chmod +x "$work/bin/cmake"

# A build that works: the program alone, a note, then the program's own output.
status=0
out=$(cd "$work" && PATH="$work/bin:$PATH" CMAKE_CALLS="$work/calls" \
  "$work/tree/scripts/run" one two 2>"$work/err") || status=$?
[ "$status" -eq 0 ] || fail "scripts/run exited with $status: $(cat "$work/err")"
[ "$out" = "the program ran with: one two" ] || fail "standard output: $out"
grep -q "noise" "$work/err" && fail "the build's output was shown: $(head -3 "$work/err")"
[ "$(wc -l <"$work/err")" -le 1 ] || fail "more than one line before the program: $(cat "$work/err")"
grep -qx -- "--build --preset release --target corvexis" "$work/calls" ||
  fail "the build was not limited to the program: $(cat "$work/calls")"

# A build that fails: its output is shown, and the program does not start.
rm -rf "$work/tree/build"
status=0
out=$(cd "$work" && PATH="$work/bin:$PATH" CMAKE_CALLS="$work/calls" CMAKE_FAILS=1 \
  "$work/tree/scripts/run" 2>"$work/err") || status=$?
[ "$status" -ne 0 ] || fail "scripts/run succeeded with a failed build"
[ -z "$out" ] || fail "something ran after a failed build: $out"
grep -q "error: the build broke" "$work/err" || fail "the compiler's error was not shown"
grep -q "183/183" "$work/err" || fail "the build's output was not shown in full"
echo "ok"
