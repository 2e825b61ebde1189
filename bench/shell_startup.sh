#!/usr/bin/env bash
# The launcher's window against a bare WebKitGTK window: time to the page's first paint and the
# resident memory with the page shown, in a fresh Xvfb of 1280x800 (the windows are centred
# there at 140,80). Each program runs twice with one cache folder: the first run is a first
# start on the machine (caches cold), the second an ordinary start.
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
run() {
  local name="$1"
  shift
  export XDG_DATA_HOME="$tmp/$name/data" XDG_CONFIG_HOME="$tmp/$name/config"
  export XDG_CACHE_HOME="$tmp/$name/cache"
  for start in cold warm; do
    printf '%-9s %-5s ' "$name" "$start"
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$build/bench/first_paint" "$@" \
      2>/dev/null | grep '^first paint'
  done
}
# The launcher, signed in so that it shows its main frame: the title bar and, under it, the
# navigation column, both in the panel colour of the page that its script draws.
mkdir -p "$tmp/launcher/data/PellomireLauncher"
cat > "$tmp/launcher/data/PellomireLauncher/launcher.json" <<'JSON'
{"account":{"username":"Steve","uuid":"5627dd98e6be3c21b8a8e92344183641","access_token":"token","client_token":"client"}}
JSON
run launcher 640 104 14171c 143 140 14171c -- "$build/pellomire"
# The bare window: its empty page's background.
run bare 640 400 0d0f13 -- "$build/bench/bare_webview"
