#!/usr/bin/env bash
# Builds the Debian package with CPack from a built tree, checks it with
# lintian, its control fields, files and the hardening of its program,
# unpacks it into a temporary root and runs the program from there with piped
# input, and checks the systemd unit it ships (systemd_unit_test.sh). A build
# without the hardening flags (a sanitizer build) is checked for everything
# but them. Usage: debian_package_test.sh BUILD_DIR VERSION [hardened|not-hardened]
set -euo pipefail
build=$1
version=$2
hardened=${3:-hardened}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAILED: cpack" >&2; exit 1; }
deb="$work/out/corvexis_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work/out" >&2; echo "FAILED: no $deb" >&2; exit 1; }

# Debian's checker, every tag shown (pedantic and informational ones too):
# none may be an error or a warning, nor any of the hardening tags.
command -v lintian >/dev/null || { echo "FAILED: lintian is not installed" >&2; exit 1; }
lintian --pedantic --display-info --info "$deb" >"$work/lintian.log" 2>&1 || true
refused='^(E|W): |hardening'
if [ "$hardened" != hardened ]; then
  refused='^(E|W): '
fi
if grep -E "$refused" "$work/lintian.log" >&2; then
  fail "lintian reports the tags above"
fi
grep -E '^[A-Z]: ' "$work/lintian.log" >&2 || true

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = corvexis ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = utils ] || fail "Section is $(field Section)"
description=$(field Description)
[ "${description%%$'\n'*}" = "terminal AI assistant for security work, with an HTTP API" ] ||
  fail "Description: $description"
case $description in
  *";"*) fail "Description holds a CMake list separator: $description" ;;
esac
# The dependencies come from the shared libraries the program links, and
# from the two it loads when a path first needs them: libcurl 7.88.1 at least
# and the ICU whose entry point names it was built with.
depends=$(field Depends)
for library in libc6 libstdc++6 libcurl4 libnghttp2-14 libreadline8 libicu72 libutf8proc2; do
  case ", $depends," in
    *", $library "* | *", $library,"*) ;;
    *) fail "Depends lacks $library: $depends" ;;
  esac
done
for dependency in "libcurl4 (>= 7.88.1)" libicu72; do
  case ", $depends," in
    *", $dependency,"*) ;;
    *) fail "Depends lacks exactly $dependency: $depends" ;;
  esac
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/corvexis usr/share/man/man1/corvexis.1.gz usr/share/doc/corvexis/corvexis.toml \
            usr/share/doc/corvexis/copyright usr/share/doc/corvexis/changelog.gz \
            usr/share/doc/corvexis/examples/web/index.html lib/systemd/system/corvexis@.service; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
[ -x "$root/usr/bin/corvexis" ] || fail "/usr/bin/corvexis is not executable"
"$here/man_page_test.sh" "$root/usr/share/man/man1/corvexis.1.gz" "$version" >/dev/null ||
  fail "the installed manual page"

# Every file that the installed README links to is installed beside it.
doc="$root/usr/share/doc/corvexis"
while IFS= read -r link; do
  [ -e "$doc/$link" ] || fail "the README links to $link, which the package lacks"
done < <(grep -oE '\]\([^)#:]+\)|`docs/[^`]+`' "$doc/README.md" | sed -E 's/^\]\(//; s/\)$//; s/`//g')

# The changelog's newest entry is this version.
changelog_version=$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^corvexis (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "the changelog's newest version is $changelog_version"

# The program is stripped, of the compiler's notes too.
program="$root/usr/bin/corvexis"
readelf -SW "$program" >"$work/sections.txt"
if grep -Eq ' \.comment |\.debug_' "$work/sections.txt"; then
  fail "the program is not stripped"
fi

# The program is hardened: full RELRO (a read-only segment after relocation,
# every symbol bound at start), position-independent, fortified calls, stack
# protection and control-flow markers; and every object of the build was
# compiled with the flags that the binary cannot show (stack clash).
if [ "$hardened" = hardened ]; then
  readelf -d "$program" >"$work/dynamic.txt"
  grep -Eq '\(FLAGS\).*BIND_NOW' "$work/dynamic.txt" || fail "no BIND_NOW"
  grep -Eq '\(FLAGS_1\).*NOW.*PIE' "$work/dynamic.txt" || fail "not NOW and PIE"
  readelf -lW "$program" >"$work/segments.txt"
  grep -q GNU_RELRO "$work/segments.txt" || fail "no GNU_RELRO segment"
  readelf -W --dyn-syms "$program" >"$work/symbols.txt"
  grep -Eq ' __(memcpy|snprintf|vsnprintf|memset|strcpy|read|fprintf)_chk' "$work/symbols.txt" ||
    fail "no fortified calls"
  grep -q ' __stack_chk_fail' "$work/symbols.txt" || fail "no stack protection"
  [ "$(grep -c endbr64 < <(objdump -d --no-show-raw-insn "$program"))" -gt 0 ] ||
    fail "no control-flow markers"
  python3 - "$build/compile_commands.json" <<'PY' || fail "objects built without the hardening flags"
import json, sys
want = ["-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection",
        "-fcf-protection"]
bad = [c["file"] for c in json.load(open(sys.argv[1]))
       if "/cli/" in c["file"] or "/src/" in c["file"]
       if not all(flag in c["command"] for flag in want)]
if bad:
    print("without " + " ".join(want) + ": " + ", ".join(bad[:5]), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
else
  echo "note: a build without the hardening flags; they are not checked" >&2
fi

# The shipped systemd unit, with the shipped program and manual page.
unit_status=0
"$here/systemd_unit_test.sh" "$root/lib/systemd/system/corvexis@.service" "$program" \
  "$root/usr/share/man/man1/corvexis.1.gz" >"$work/unit.log" 2>&1 || unit_status=$?
case $unit_status in
  0) ;;
  77) grep '^note' "$work/unit.log" >&2 ;;
  *) cat "$work/unit.log" >&2; fail "the shipped systemd unit" ;;
esac

# The unpacked program with the shipped example settings (the API on a port
# of the system's choosing): the banner, then status 0 after "exit".
mkdir "$work/run"
sed 's/^port = .*/port = 0/' "$root/usr/share/doc/corvexis/corvexis.toml" >"$work/run/corvexis.toml"
status=0
(cd "$work/run" && printf 'exit\n' | timeout 20 "$root/usr/bin/corvexis" >"$work/out.txt" 2>"$work/err.txt") ||
  status=$?
[ "$status" -eq 0 ] || fail "the unpacked program exited with $status: $(cat "$work/err.txt")"
banner="$here/../support/banner.txt"
head -c "$(wc -c <"$banner")" "$work/out.txt" | cmp -s - "$banner" ||
  fail "no banner: $(head -c 300 "$work/out.txt")"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "ok"
