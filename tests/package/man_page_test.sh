#!/usr/bin/env bash
# The manual page renders with man-db and groff, and groff has no warning
# about it. Usage: man_page_test.sh PAGE (plain or gzip-compressed)
set -euo pipefail
page=$1
command -v man >/dev/null || { echo "man is not installed (Debian package man-db)" >&2; exit 1; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$err")
if [ -s "$err" ]; then
  echo "FAILED: man or groff warned about $page:" >&2
  cat "$err" >&2
  exit 1
fi
# Every section that users look for is there.
for section in NAME SYNOPSIS DESCRIPTION SETTINGS "CONSOLE KEYS" "HTTP API" "EXIT STATUS" \
               ENVIRONMENT FILES SECURITY EXAMPLES; do
  if ! grep -qx "$section" <<<"$out"; then
    echo "FAILED: no section $section in $page" >&2
    exit 1
  fi
done
echo "ok"
