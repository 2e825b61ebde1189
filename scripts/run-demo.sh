#!/usr/bin/env bash
# Installs what is missing, builds, starts the demo community and runs the launcher on it.
# Everything the demo writes stays under build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

demo="$PWD/build/demo"
mkdir -p "$demo/data"
settings="$demo/settings.json"
rm -f "$settings"

build/pellomire-community --state "$demo/community" --settings-out "$settings" --game-server \
  > "$demo/community.out" 2> "$demo/community.log" &
community=$!
trap 'kill "$community" 2>/dev/null; wait "$community" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  grep -q '^ready' "$demo/community.out" 2>/dev/null && break
  kill -0 "$community" 2>/dev/null || { cat "$demo/community.log"; exit 1; }
  sleep 0.05
done
grep -q '^ready' "$demo/community.out" || { echo "the demo community did not start"; exit 1; }
echo "demo community: $(cat "$demo/community.out")"

export PELLOMIRE_SETTINGS="$settings"
export XDG_DATA_HOME="$demo/data"

if [ -x build/pellomire ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  build/pellomire
elif [ -x build/pellomire ] && command -v xvfb-run >/dev/null; then
  # A screenshot needs the display and the authority file that xvfb-run made: they are in the
  # environment of the command it runs, which prints them before it becomes the launcher.
  xvfb-run -a -f "$demo/Xauthority" bash -c '
    echo "no display: the launcher runs under Xvfb; a screenshot of it:"
    printf "  DISPLAY=%s XAUTHORITY=%q import -window root screenshot.png\n" "$DISPLAY" "$XAUTHORITY"
    exec build/pellomire'
else
  echo "== region choice"
  build/pellomire-cli invoke settle_region '{}'
  echo "== a verified download"
  setting() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$settings" "$1"; }
  files=$(setting eu_files_base)
  sha1=$(curl -s --cacert "$(setting ca_file)" "$files/gen/demo/1048576.sha1")
  build/pellomire-cli download "$files/gen/demo/1048576" "$sha1" "$demo/download/demo.bin" 1048576
  echo "downloaded $(stat -c %s "$demo/download/demo.bin") bytes to $demo/download/demo.bin"
fi
