#!/usr/bin/env bash
# The settings and the token key end to end: pellomire-cli against a running
# pellomire-community, with what a hand edit, a damaged key or another local user leaves behind.
#
#   settings_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash, python3 (to read JSON answers) and coreutils.
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"
start_community

data=$XDG_DATA_HOME/PellomireLauncher
keyfile=$XDG_CONFIG_HOME/PellomireLauncher/token.key
answer_error() {
  python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get("error", ""))' "$1"
}

defaults=$(invoke get_config '{}')
[[ $defaults == '{"ok":{'* ]] || fail "get_config: $defaults"

# A command answered at once on the main thread, alone and after another one in one process.
answers=$(timeout 60 "$cli" invoke --no-wait max_sensible_memory '{}' get_config '{}' \
  max_sensible_memory '{}' 2>>"$work/cli.log") || fail "main-thread commands: ${answers:-no answer}"
mapfile -t lines <<<"$answers"
[[ ${#lines[@]} == 3 && ${lines[0]} =~ ^\{\"ok\":[0-9]+\}$ && ${lines[1]} == '{"ok":{'* &&
  ${lines[2]} == "${lines[0]}" ]] ||
  fail "main-thread commands: $answers"

# A hand edit saved in Latin-1 reads as a corrupt file: the defaults, one warning naming the byte.
mkdir -p "$data"
printf '{"memory_mb":4096,"pack":"\xe9t\xe9"}' >"$data/launcher.json"
cp "$data/launcher.json" "$work/latin1.json"
expect get_config '{}' "$defaults"
grep -qF 'launcher.json is corrupt (stream did not contain valid UTF-8 at line 1 column 27), falling back to defaults' \
  "$work/cli.log" || fail "no corrupt-settings warning"

# The next save writes a valid file, private, and keeps the old bytes aside; a link planted at the
# temporary name is not followed.
echo precious >"$work/victim"
ln -s "$work/victim" "$data/launcher.json.tmp"
config=$(python3 -c 'import json, sys; print(json.dumps({"config": json.loads(sys.argv[1])["ok"]}))' "$defaults")
expect save_config "$config" '{"ok":null}'
[[ $(cat "$work/victim") == precious ]] || fail "the link at launcher.json.tmp was followed"
cmp -s "$work/latin1.json" "$data/launcher.json.corrupt" || fail "launcher.json.corrupt does not hold the old bytes"
python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8"))' "$data/launcher.json" ||
  fail "launcher.json is not valid JSON"
for f in launcher.json launcher.json.corrupt; do
  [[ $(stat -c %a "$data/$f") == 600 ]] || fail "$f is not the user's alone: $(stat -c %a "$data/$f")"
done
expect get_config '{}' "$defaults"

# An empty token key is replaced: signing in works and the next session check keeps the session.
mkdir -p "$(dirname "$keyfile")"
: >"$keyfile"
login=$(invoke login '{"username":"Steve","password":"demo"}')
[[ $(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["ok"]["username"])' "$login" 2>/dev/null) == Steve ]] ||
  fail "login with an empty token key: $login"
expect session_check '{}' "$login"
[[ $(stat -c %s "$keyfile") == 32 ]] || fail "the token key was not replaced"
[[ $(grep -c "the token key $keyfile could not be used" "$work/cli.log") == 1 ]] ||
  fail "not one warning about the replaced token key"

# A data folder anyone may write into, or another user's, is refused with a text naming it.
chmod o+w "$data"
refused=$(answer_error "$(invoke get_config '{}')")
[[ $refused == "в папку данных $data может писать любой пользователь компьютера"* ]] ||
  fail "a data folder open to all was not refused: $refused"
chmod o-w "$data"
if [[ $(id -u) == 0 ]]; then
  chown 4242:4242 "$data"
  refused=$(answer_error "$(invoke get_config '{}')")
  [[ $refused == "папка данных $data принадлежит другому пользователю компьютера"* ]] ||
    fail "another user's data folder was not refused: $refused"
  chown 0:0 "$data"
fi
# Set right, the folder serves again, the session with it.
[[ $(invoke get_config '{}') == *'"account":{"username":"Steve"'* ]] || fail "the folder set right does not serve"
echo "settings_cli: ok"
