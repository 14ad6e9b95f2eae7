# shellcheck shell=bash
# Shared steps of the set-up and build scripts, sourced after
# `set -euo pipefail`.

# missing_packages PACKAGE...: prints, one a line, those of the Debian packages
# that are not installed. A package whose triggers are still to run (man-db's,
# while another installation is under way) is in place and counts as installed.
missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
      grep -qE '^install ok (installed|triggers-pending|triggers-awaited)$'; then
      printf '%s\n' "$p"
    fi
  done
}

# install_missing PACKAGE...: installs those of the Debian packages that are
# missing through apt-get (as root, or through sudo). Quick when everything is
# present: the package lists are refreshed only when something is missing.
install_missing() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}" >&2
  local sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The options that make CMake compile through ccache, when it is installed (for
# `cmake --preset`).
ccache_options=()
# shellcheck disable=SC2034  # used by the scripts that source this one
if command -v ccache >/dev/null; then
  ccache_options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
