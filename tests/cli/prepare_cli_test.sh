#!/usr/bin/env bash
# The preparation at Play end to end: pellomire-cli prepare against a running pellomire-community,
# from the sign-in through the catalogue and every stage, for each demo pack; the player's edited
# settings file asked about, replaced and kept; the loader's install programs run once, skipped
# afterwards and run again after damage.
#
#   prepare_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash, curl and python3 (to read JSON answers).
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"

start_community
data=$XDG_DATA_HOME/PellomireLauncher
game=$data/instances/main
config=config/pellomire-core.json
patched=$data/libraries/net/neoforged/neoforge/47.1.106/neoforge-47.1.106-client.jar

# Runs prepare with the given arguments; its stdout in $work/out, its log in $work/err (and
# appended to cli.log).
prepare() {
  local rc=0
  "$cli" prepare "$@" >"$work/out" 2>"$work/err" || rc=$?
  cat "$work/err" >>"$work/cli.log"
  return $rc
}
last() { tail -1 "$work/out"; }
# A member of the last line's answer: field ok.prepared.version.id
field() {
  python3 -c '
import json, sys
v = json.loads(open(sys.argv[1]).read().splitlines()[-1])
for k in sys.argv[2].split("."):
    v = v[k]
print(v if not isinstance(v, (list, dict)) else json.dumps(v))' "$work/out" "$1"
}
# The stages of the progress events in order, each once: "metadata java minecraft ...".
stages() {
  python3 -c '
import json, sys
seen = []
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "pellomire://progress" and (not seen or seen[-1] != e["payload"]["stage"]):
        seen.append(e["payload"]["stage"])
print(" ".join(seen))' "$work/out"
}
processors_ran() { grep -c 'pellomire_core::loader: processor ' "$work/err" || true; }
publish() {  # publish PATH TEXT: a new revision of the pack main with that file's new text
  python3 -c 'import json,sys; print(json.dumps({"files": {sys.argv[1]: sys.argv[2]}}))' "$1" "$2" |
    curl -sf -X POST -H 'Content-Type: application/json' --data-binary @- \
      "$control/control/packs/main/revision" >/dev/null || fail "publishing a revision failed"
}

if prepare; then fail "prepare without an account succeeded"; fi
[[ $(last) == '{"error":"Сначала войдите под своим ником"}' ]] || fail "no account: $(last)"

invoke login '{"username":"Alex","password":"demo"}' >/dev/null

# Two first Plays a moment apart while something else holds the data folder's preparation
# lock: each waits, saying so, and both succeed once it is free, one after the other (one
# installs everything, the other finds it done).
mkdir -p "$data"
exec 9>"$data/prepare.lock"
flock 9
"$cli" prepare >"$work/out1" 2>"$work/err1" 9>&- &
one=$!
"$cli" prepare >"$work/out2" 2>"$work/err2" 9>&- &
two=$!
for n in 1 2; do
  for ((i = 0; i < 600; i++)); do
    grep -q 'another launcher process is preparing a modpack in .*, waiting for it' \
      "$work/err$n" && break
    sleep 0.1
  done
done
exec 9>&-
rc1=0 rc2=0
wait $one || rc1=$?
wait $two || rc2=$?
cat "$work/err1" "$work/err2" >>"$work/cli.log"
for n in 1 2; do
  grep -q 'waiting for it' "$work/err$n" || fail "prepare $n did not wait"
  grep -q 'the other preparation has ended, going on' "$work/err$n" || fail "prepare $n: no end"
done
[[ $rc1 == 0 && $rc2 == 0 ]] || fail "prepares side by side: $(tail -1 "$work/out1") $(tail -1 "$work/out2")"
first=1
grep -q 'pellomire_core::loader: processor ' "$work/err2" && first=2
cp "$work/out$first" "$work/out"
cp "$work/err$first" "$work/err"
[[ $(grep -c 'pellomire_core::loader: processor ' "$work/err1" "$work/err2" |
  awk -F: '{s += $2} END {print s}') == 3 ]] || fail "the install programs ran twice"

# The first Play: every stage in order, the pack handed over, the install programs run.
[[ $(stages) == "metadata java minecraft loader content" ]] || fail "stages: $(stages)"
[[ $(field ok.prepared.version.id) == neoforge-47.1.106 ]] || fail "merged id: $(last)"
[[ $(field ok.prepared.version.mainClass) == cpw.mods.bootstraplauncher.BootstrapLauncher ]] ||
  fail "main class"
[[ $(field ok.prepared.game.clientJar) == "$data/versions/1.20.1/1.20.1.jar" ]] || fail "client jar"
[[ $(field ok.prepared.gameDir) == "$game" ]] || fail "game folder"
[[ $(field ok.prepared.part.id) == full ]] || fail "part"
[[ $(field ok.prepared.java.major) == 17 ]] || fail "java"
[[ $(processors_ran) == 3 ]] || fail "the install programs did not run"
[[ -f $patched && -f $game/$config ]] || fail "files missing"

# The next Play: the programs' work is proven and they are skipped.
prepare || fail "second prepare failed: $(last)"
[[ $(processors_ran) == 0 ]] || fail "the install programs ran again"
grep -q '"stage":"loader","done":1,"total":1,"unit":"items"' "$work/out" || fail "no skip report"
grep -q 'the patched client is already in place' "$work/err" || fail "no skip line"

# One byte of the patched client changed: they run again, from the first.
python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,"rb").read()); b[len(b)//2]^=1; open(p,"wb").write(b)' "$patched"
prepare || fail "prepare after damage failed: $(last)"
[[ $(processors_ran) == 3 ]] || fail "a damaged output did not make them run again"

# The player edits a default file, the community publishes a new revision of it: asked, with
# nothing changed.
edited='{"hud": {"showCoordinates": false}}'
printf '%s\n' "$edited" >"$game/$config"
publish "$config" '{"hud": {"showCoordinates": true}}'
prepare || fail "prepare (ask) failed: $(last)"
[[ $(last) == "{\"ok\":{\"ask\":[\"$config\"]}}" ]] || fail "not asked: $(last)"
[[ $(cat "$game/$config") == "$edited" && ! -e $game/$config.bak ]] || fail "asking changed files"

# "replace": the player's copy beside it as .bak, the pack's installed; still there a Play later.
prepare --defaults replace || fail "prepare --defaults replace failed: $(last)"
[[ $(cat "$game/$config.bak") == "$edited" ]] || fail "no backup"
[[ $(cat "$game/$config") == '{"hud": {"showCoordinates": true}}' ]] || fail "not replaced"
prepare || fail "prepare after replace failed: $(last)"
[[ $(field ok.prepared.version.id) == neoforge-47.1.106 ]] || fail "asked again after replace"
[[ $(cat "$game/$config.bak") == "$edited" ]] || fail "the backup went"

# Edited again and a newer revision: "keep" leaves the player's copy and the next Play asks nothing.
printf '%s\n' "$edited" >"$game/$config"
publish "$config" '{"hud": {"showCoordinates": true, "showTps": true}}'
prepare || fail "prepare (ask again) failed"
[[ $(last) == "{\"ok\":{\"ask\":[\"$config\"]}}" ]] || fail "not asked again: $(last)"
prepare --defaults keep || fail "prepare --defaults keep failed: $(last)"
[[ $(cat "$game/$config") == "$edited" ]] || fail "the player's copy was not kept"
prepare || fail "prepare after keep failed"
[[ $(field ok.prepared.gameDir) == "$game" ]] || fail "asked again after keep: $(last)"

choose() {  # choose PACK: the pack of the settings
  invoke get_config '{}' | python3 -c '
import json, sys
c = json.loads(sys.stdin.read())["ok"]
c["pack"] = sys.argv[1]
print(json.dumps({"config": c}))' "$1" >"$work/config.json"
  [[ $(invoke save_config "$(cat "$work/config.json")") == '{"ok":null}' ]] || fail "save_config"
}

# The tester pack, on the same loader.
choose test
prepare || fail "prepare test failed: $(last)"
[[ $(field ok.prepared.gameDir) == "$data/instances/test" ]] || fail "the test pack: $(last)"
[[ -f $data/instances/test/mods/pellomire-core-1.1.0-beta.jar ]] || fail "the test pack's mod"
[[ $(processors_ran) == 0 ]] || fail "the shared loader ran again for the test pack"

# The tuning pack, on 26.1 and its own loader version.
choose horizon
prepare || fail "prepare horizon failed: $(last)"
[[ $(stages) == "metadata minecraft loader content" ]] || fail "horizon stages: $(stages)"
[[ $(field ok.prepared.version.id) == neoforge-26.1.0.1 ]] || fail "the horizon pack: $(last)"
[[ $(field ok.prepared.game.clientJar) == "$data/versions/26.1/26.1.jar" ]] || fail "26.1 client jar"
[[ $(processors_ran) == 3 ]] || fail "the horizon loader's programs did not run"

if "$cli" prepare --defaults sometimes >/dev/null 2>&1; then fail "a bad answer was taken"; fi
echo "prepare_cli: ok"
