#!/usr/bin/env bash
# The example nginx configurations are accepted by nginx (`nginx -t`).
# Usage: nginx_config_test.sh EXAMPLES_DIR
set -euo pipefail
examples=$1
command -v nginx >/dev/null || { echo "FAILED: nginx is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  include $examples/nginx/corvexis.conf;
  include $examples/nginx/ollama.conf;
}
CONF
nginx -t -q -p "$work" -c "$work/nginx.conf"
echo "ok"
