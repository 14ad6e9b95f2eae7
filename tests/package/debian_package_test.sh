#!/usr/bin/env bash
# Builds the Debian package with CPack from a built tree, checks its control
# fields and files, unpacks it into a temporary root and runs the program from
# there with piped input. Usage: debian_package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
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
            usr/share/doc/corvexis/copyright usr/share/doc/corvexis/examples/web/index.html; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
[ -x "$root/usr/bin/corvexis" ] || fail "/usr/bin/corvexis is not executable"
"$here/man_page_test.sh" "$root/usr/share/man/man1/corvexis.1.gz" >/dev/null ||
  fail "the installed manual page"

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
