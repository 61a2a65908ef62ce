#!/bin/sh
# tests/web/browser-test.sh HOST BUNDLE WEB [--seconds N] [--screenshot FILE]
# Runs the browser test of quaverly-web (browser_test.mjs beside this file)
# with the system's chromium and the puppeteer-core that scripts/setup keeps
# in the cache folder; as root, inside a network namespace of its own, so the
# BX it starts meets no other station and nothing outside sees it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=${QV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quaverly}
driver="$cache/node/node_modules/puppeteer-core"
command -v node >/dev/null || { echo "browser-test: node is missing (run scripts/setup)" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "browser-test: /usr/bin/chromium is missing (run scripts/setup)" >&2; exit 1; }
[ -d "$driver" ] || { echo "browser-test: puppeteer-core is missing from $cache/node (run scripts/setup)" >&2; exit 1; }
if [ "$(id -u)" = 0 ] && [ -z "${QV_WEB_NETNS:-}" ] && command -v unshare >/dev/null; then
    export QV_WEB_NETNS=1
    exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
[ $# -ge 3 ] || { echo "usage: browser-test.sh HOST BUNDLE WEB [--seconds N] [--screenshot FILE]" >&2; exit 2; }
host=$1 bundle=$2 web=$3
shift 3
exec node "$here/browser_test.mjs" --host "$host" --bundle "$bundle" --web "$web" --puppeteer "$driver" "$@"
