#!/usr/bin/env bash
# The launcher's window against a bare WebKitGTK window, each in a fresh Xvfb of 1280x800 (the
# windows are centred there at 140,80): for one start, the moments from the process's start to
# its window mapped, the page's document requested, its script started, the frame's first
# paint and the main frame shown with the pack list loaded, then the memory with the page
# shown. The launcher runs signed in against the demo community, so the start-up commands reach
# real servers on loopback. Each program runs twice with one cache folder: the first run is a
# first start on the machine (caches cold), the second an ordinary start. Last, the ratios of
# the launcher to the bare window, from this one run.
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"
tmp="$(mktemp -d)"
community=""
cleanup() {
  if [ -n "$community" ]; then
    kill "$community" 2>/dev/null || true
    wait "$community" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The demo community, and the player Steve signed in through the CLI into the launcher's data.
"$build/pellomire-community" --state "$tmp/community" --settings-out "$tmp/settings.json" \
  --game-server >"$tmp/community.out" 2>&1 &
community=$!
for _ in $(seq 600); do
  grep -q '^ready' "$tmp/community.out" 2>/dev/null && break
  kill -0 "$community" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$tmp/community.out"; then
  echo "the demo community did not start:" >&2
  cat "$tmp/community.out" >&2
  exit 1
fi
export PELLOMIRE_SETTINGS="$tmp/settings.json"

results="$tmp/results"
run() {
  local name="$1"
  shift
  export XDG_DATA_HOME="$tmp/$name/data" XDG_CONFIG_HOME="$tmp/$name/config"
  export XDG_CACHE_HOME="$tmp/$name/cache" XDG_RUNTIME_DIR="$tmp/$name/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  for start in cold warm; do
    local line
    line="$(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$build/bench/first_paint" \
      "$@" 2>/dev/null | grep '^process start')"
    printf '%-9s %-5s %s\n' "$name" "$start" "$line"
    printf '%s %s %s\n' "$name" "$start" "$line" >>"$results"
  done
}

XDG_DATA_HOME="$tmp/launcher/data" XDG_CONFIG_HOME="$tmp/launcher/config" \
  "$build/pellomire-cli" invoke login '{"username":"Steve","password":"demo"}' \
  >"$tmp/login.out" 2>&1 || {
  echo "signing in on the demo community failed:" >&2
  cat "$tmp/login.out" >&2
  exit 1
}
# The launcher's first paint: its title bar (the panel colour) over the start frame's background
# (the page's colour, between the dots of its grid). Then its main frame with the pack list: the
# navigation column under the title bar (panel) and the chosen pack's accent border in the footer.
run launcher 640 104 14171c 300 300 0d0f13 then 640 104 14171c 143 140 14171c 386 693 d98b3a \
  -- "$build/pellomire"
# The bare window: its empty page's background.
run bare 640 400 0d0f13 -- "$build/bench/bare_webview"

# The ratios, each from this run's rows.
awk '
  function ms(line, what,   rest) {
    rest = substr(line, index(line, what) + length(what) + 1)
    return rest + 0
  }
  function pss(line,   rest) {
    rest = substr(line, index(line, "PSS ") + 4)
    return rest + 0
  }
  {
    key = $1 " " $2
    paint[key] = ms($0, "first paint")
    frame[key] = ms($0, "main frame with packs")
    mem[key] = pss($0)
  }
  END {
    for (i = 1; i <= 2; i++) {
      s = (i == 1) ? "cold" : "warm"
      b = paint["bare " s]
      printf "ratio %-5s first paint %.2fx the bare window (goal 1.2); main frame with packs " \
             "%.2fx its first paint (goal 1.6); PSS %.2fx (goal 1.2)\n",
             s, paint["launcher " s] / b, frame["launcher " s] / b,
             mem["launcher " s] / mem["bare " s]
    }
  }' "$results"
