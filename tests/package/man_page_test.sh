#!/usr/bin/env bash
# The manual page renders with man-db and groff, and neither has a warning
# about it (man --warnings, groff -ww); its title line names the version.
# Usage: man_page_test.sh PAGE [VERSION] (PAGE plain or gzip-compressed)
set -euo pipefail
page=$1
version=${2:-}
command -v man >/dev/null || { echo "man is not installed (Debian package man-db)" >&2; exit 1; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$err")
if [ -s "$err" ]; then
  echo "FAILED: man or groff warned about $page:" >&2
  cat "$err" >&2
  exit 1
fi
source=$(case $page in *.gz) gzip -dc "$page" ;; *) cat "$page" ;; esac)
if ! groff -ww -man -z <<<"$source" 2>"$err" || [ -s "$err" ]; then
  echo "FAILED: groff -ww warned about $page:" >&2
  cat "$err" >&2
  exit 1
fi
if [ -n "$version" ]; then
  title=$(grep -m1 '^\.TH ' <<<"$source")
  case $title in
    *"\"Corvexis $version\""*) ;;
    *)
      echo "FAILED: the title line does not name Corvexis $version: $title" >&2
      exit 1
      ;;
  esac
  # The footer of the rendered page shows it.
  if ! tail -n 1 <<<"$out" | grep -q "Corvexis $version"; then
    echo "FAILED: the rendered footer lacks the version: $(tail -n 1 <<<"$out")" >&2
    exit 1
  fi
fi
# Every section that users look for is there.
for section in NAME SYNOPSIS DESCRIPTION SETTINGS "CONSOLE KEYS" "HTTP API" "EXIT STATUS" \
               DIAGNOSTICS ENVIRONMENT FILES SECURITY EXAMPLES; do
  if ! grep -qx "$section" <<<"$out"; then
    echo "FAILED: no section $section in $page" >&2
    exit 1
  fi
done
# The diagnostics quote the failure texts a new user meets first.
for text in "Failed to load config corvexis.toml: No such file or directory (os error 2)" \
            "Server error: Address already in use (os error 98)" \
            "Error: invalid socket address syntax"; do
  if ! tr -s ' \n' ' ' <<<"$out" | grep -qF "$text"; then
    echo "FAILED: the page does not quote \"$text\"" >&2
    exit 1
  fi
done
echo "ok"
