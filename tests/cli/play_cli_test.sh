#!/usr/bin/env bash
# Play end to end: pellomire-cli invoke play against a running pellomire-community, the demo game
# started on the demo Java runtime and followed until its session has ended. A close order of
# the server's, an attach order into an existing bug report, close_games and a second Play of
# the running pack; what the game was started with; the graphics level chosen before a Play
# written into the game's files, and the hint after a slow game.
#
#   play_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash, curl (for the community's control endpoint) and python3.
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"
# A failed check leaves no game behind: the CLI and whatever runs in the test's folders end.
trap 'stop_games; cleanup' EXIT
stop_games() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/cwd" 2>/dev/null) == "$work"/* ]] && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
start_community
export PELLOMIRE_OPENED_PAGES=$work/opened-pages
data=$XDG_DATA_HOME/PellomireLauncher

login=$(invoke login '{"username":"Alex","password":"demo"}')
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ok"]["access_token"])' "$login")
[[ ${#token} -gt 7 ]] || fail "login: $login"

# The launcher's own environment carries options every JVM would pick up; the game must not.
export _JAVA_OPTIONS=-Dpellomire.leaked=yes

configure() {  # configure PYTHON: the statement changes the settings `c`
  invoke get_config '{}' | python3 -c '
import json, sys
c = json.loads(sys.stdin.read())["ok"]
exec(sys.argv[1])
print(json.dumps({"config": c}))' "$1" >"$work/config.json"
  [[ $(invoke save_config "$(cat "$work/config.json")") == '{"ok":null}' ]] || fail "save_config"
}
control_post() {  # control_post PATH JSON
  curl -fsS -X POST -H 'Content-Type: application/json' -d "$2" "$control$1" >/dev/null ||
    fail "POST $1 $2"
}
# Commands the demo game takes as soon as it starts (a file appears in its inbox by a rename).
game_commands() {  # game_commands PACK LINE...
  local inbox=$data/instances/$1/pellomire-demo/commands
  shift
  mkdir -p "$inbox"
  printf '%s\n' "$@" >"$inbox/.next"
  mv "$inbox/.next" "$inbox/next"
}
# Runs pellomire-cli invoke with the given arguments to its end: stdout in $work/out, stderr in
# $work/err (and appended to cli.log).
play_cli() {
  local rc=0
  "$cli" invoke "$@" >"$work/out" 2>"$work/err" || rc=$?
  cat "$work/err" >>"$work/cli.log"
  return $rc
}
# What the run printed, one word a line, in order: answers as "ok:KIND" or "error:TEXT", states
# as the state, notices as "remote:KIND:MESSAGE", hints as "hint:SLOW:TIER", log records as
# "log" (a run of them once), progress as "progress:STAGE" (each stage once). `printed events`
# leaves the answers out, which may come before or among the game's first records.
printed() {
  python3 -c '
import json, sys
out = []
for line in open(sys.argv[1]):
    e = json.loads(line)
    name, p = e.get("event"), e.get("payload")
    if name is None and sys.argv[2] == "events":
        continue
    if name is None:
        v = e.get("ok")
        word = "error:" + e["error"] if "error" in e else "ok:" + (v["kind"] if isinstance(v, dict) else json.dumps(v))
    elif name == "pellomire://state":
        word = p["state"]
    elif name == "pellomire://remote":
        word = "remote:" + p["kind"] + ":" + str(p.get("message"))
    elif name == "pellomire://tuning-hint":
        word = "hint:" + str(p["slow"]).lower() + ":" + str(p["tier"])
    elif name == "pellomire://log":
        word = "log"
    else:
        word = "progress:" + p["stage"]
    if not out or out[-1] != word:
        out.append(word)
print(" ".join(out))' "$work/out" "${1:-all}"
}
log_messages() {  # the messages of the game's log records printed, one a line
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "pellomire://log":
        print(e["payload"]["record"]["message"])' "$work/out"
}
launch_record() {  # launch_record PACK PYTHON: the expression on the record `r` and agent `a`
  python3 -c '
import json, sys
d = sys.argv[1] + "/pellomire-demo/"
r = json.load(open(d + "launch.json"))
a = json.load(open(d + "agent.json"))
print(eval(sys.argv[2]))' "$data/instances/$1" "$2"
}

# The player's route leads to a real game server, the other one nowhere.
peer=$(curl -fsS -X POST -H 'Content-Type: application/json' -d '{"kind":"peer"}' \
  "$control/control/game-servers" | python3 -c 'import json,sys; print(json.load(sys.stdin)["port"])') ||
  fail "no game server"
curl -fsS -X PUT -H 'Content-Type: application/json' -d "{\"port\":$peer}" \
  "$control/control/routes/main/ru" >/dev/null || fail "the route"
configure 'c["memory_mb"] = 1536; c["route"] = "ru"'

# ---- a Play of the main pack, followed while the server orders the logs attached to a report
# and then closes the game ------------------------------------------------------------------------
report=$(invoke report_bug '{"pack":"main"}' |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["ok"]["id"])') ||
  fail "report_bug"
# Heartbeats every five seconds; each order below is given at the next one.
script_answers() {  # script_answers JSON...: the answers from now on, in order
  curl -fsS -X DELETE "$control/control/heartbeats/answers" >/dev/null || fail "DELETE answers"
  local a
  for a in "$@"; do control_post /control/heartbeats/answers "$a"; done
}
often='{"kind":"orders","interval":5,"times":-1}'
script_answers "$often"

mkfifo "$work/out.fifo" "$work/err.fifo"
"$cli" invoke play '{"defaults":"keep"}' >"$work/out.fifo" 2>"$work/err.fifo" &
cli_pid=$!
exec 4<"$work/out.fifo" 5<"$work/err.fifo"
: >"$work/out"
: >"$work/err"
# Copies the running CLI's stdout (4) and stderr (5) into the files until the descriptor given
# has shown the text; false when the CLI ended first. The descriptors stay open for the rest.
follow() {  # follow 4|5 TEXT
  python3 - "$work/out" "$work/err" "$1" "$2" 4<&4 5<&5 <<'PY'
import os, select, sys
files = {4: open(sys.argv[1], "ab"), 5: open(sys.argv[2], "ab")}
watched, wanted = int(sys.argv[3]), sys.argv[4].encode()
tail, open_fds = b"", {4, 5}
while open_fds:
    for fd in select.select(list(open_fds), [], [])[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            open_fds.discard(fd)
            continue
        files[fd].write(chunk)
        files[fd].flush()
        if fd == watched:
            tail = (tail + chunk)[-8192:]
            if wanted in tail:
                sys.exit(0)
sys.exit(1)
PY
}
follow 4 '"message":"Demo game ready"' || fail "the game did not start: $(cat "$work/out")"
script_answers "{\"kind\":\"orders\",\"report\":\"$report\",\"interval\":5}" "$often"
follow 5 "screenshots to bug report $report" || fail "the attach did not end: $(cat "$work/err")"
script_answers '{"kind":"close","message":"Сервер перезапускается"}'
cat <&4 >>"$work/out" &
out_copy=$!
cat <&5 >>"$work/err" &
err_copy=$!
exec 4<&- 5<&-
rc=0
wait "$cli_pid" || rc=$?
wait "$out_copy" "$err_copy"
cat "$work/err" >>"$work/cli.log"
[[ $rc == 0 ]] || fail "play: exit code $rc: $(grep -v '"event"' "$work/out")"

[[ $(printed events) == "preparing progress:metadata progress:java progress:minecraft progress:loader progress:content progress:launch running log idle remote:closed:Сервер перезапускается" ]] ||
  fail "the play road: $(printed)"
grep -q "^{\"ok\":{\"kind\":\"started\",\"summary\":{\"id\":\"main\",.*\"server\":\"127.0.0.1:$peer\"" "$work/out" ||
  fail "the answer: $(grep -v '"event"' "$work/out")"
grep -q '"kind":"closed","pack":"main"' "$work/out" || fail "the close notice names no pack"
messages=$(log_messages)
grep -qx 'Setting user: Alex' <<<"$messages" || fail "no record of the game's start"
grep -q '^\[CHAT\] <Сервер> Добро пожаловать, Alex!$' <<<"$messages" ||
  fail "the multi-line record: $messages"
grep -q 'an administrator closed the game' "$work/err" || fail "no line about the close"
grep -qF "joining through ru (127.0.0.1:$peer), it answered" "$work/err" || fail "the route"

# What the game was started with.
api=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["auth_url"])' "$data/launcher.json")
[[ $(launch_record main '"-Xmx1536M" in r["command_line"]') == True ]] ||
  fail "no -Xmx from the settings: $(launch_record main 'r["command_line"]')"
agent=$(launch_record main '[x for x in r["command_line"] if x.startswith("-javaagent:")]')
[[ $agent == "['-javaagent:$data/instances/main/authlib-injector.jar=$api/api/yggdrasil']" ]] ||
  fail "the agent: $agent"
[[ $(launch_record main 'a["argument"]') == "$api/api/yggdrasil" ]] ||
  fail "the agent was given: $(launch_record main 'a')"
[[ $(launch_record main 'r["argv"][r["argv"].index("--quickPlayMultiplayer") + 1]') == "127.0.0.1:$peer" ]] ||
  fail "the quick-play server: $(launch_record main 'r["argv"]')"
[[ $(launch_record main '[k for k in r["env"] if "JAVA_OPTIONS" in k] + [k for k in r["properties"] if "leaked" in k]') == "[]" ]] ||
  fail "_JAVA_OPTIONS reached the game"
# The game is given the token; the process list and every log line are not.
[[ $(launch_record main 'r["argv"][r["argv"].index("--accessToken") + 1]') == "$token" ]] ||
  fail "the game was not given the session"
listed=$(launch_record main '" ".join(r["command_line"])')
if grep -qF "$token" <<<"$listed"; then fail "the token is on the process list"; fi
logged=$(grep -F 'pellomire_core::launch: launching: ' "$work/err") || fail "no command line logged"
grep -qF -- '--accessToken <скрыто>' <<<"$logged" || fail "the logged command line: $logged"
for f in "$work/err" "$data/logs/game-main.log"; do
  if grep -qF "$token" "$f"; then fail "the token is in $f"; fi
done

# The attach: the game's log rendered from its records went to the report that existed.
curl -fsS "$control/control/bug-reports" >"$work/reports.json"
python3 - "$work/reports.json" "$report" "$token" <<'PY' || fail "what the attach sent"
import json, sys
reports = json.load(open(sys.argv[1]))
assert [r["id"] for r in reports] == [sys.argv[2]], reports
added = [x for x in reports[0]["received"] if x["path"].endswith(f"/{sys.argv[2]}/files")]
assert len(added) == 1, [x["path"] for x in reports[0]["received"]]
files = {f["name"]: f for f in added[0]["body"]["files"]}
assert "Demo game ready" in files["game-main.log"]["text"], files.keys()
assert sys.argv[3] not in json.dumps(reports, ensure_ascii=False)
PY
grep -qE "main: the logs are asked for bug report $report" "$work/err" || fail "no line about the order"

# The saved log, as the game log screen reads it after the game.
invoke read_game_log '{"pack":"main"}' >"$work/log.json"
python3 -c '
import json, sys
records = json.load(open(sys.argv[1]))["ok"]
messages = [r["message"] for r in records]
assert "Setting user: Alex" in messages and "Demo game ready" in messages, messages
thrown = [r for r in records if r["logger"] == "net.minecraft.client.sounds.SoundEngine" and r["level"] == "error"]
assert thrown and "Failed to open OpenAL device" in thrown[0]["throwable"], thrown' "$work/log.json" ||
  fail "read_game_log: $(cat "$work/log.json")"

# ---- a second Play of the running pack, then close_games, in the same launcher (a second CLI
# process is a launcher of its own) -----------------------------------------------------------------
# The server is slow to answer heartbeats: the CLI still ends only once the game's session has
# ended, its last heartbeat (marked ended) taken by the server. The server files a heartbeat when
# it answers, and the one the game sent first may still be held when the close comes: the two
# are filed in whichever order their waits end, so the check is that the ended one is there,
# once.
curl -fsS -X DELETE "$control/control/heartbeats" >/dev/null || fail "DELETE heartbeats"
control_post /control/faults '{"host":"*","path":"/api/launcher/heartbeat","times":-1,"delay_ms":2000}'
play_cli play '{"defaults":"keep"}' play '{"defaults":"keep"}' close_games '{}' ||
  fail "play, play, close_games: $(grep -v '"event"' "$work/out")"
curl -fsS -X DELETE "$control/control/faults" >/dev/null || fail "DELETE faults"
curl -fsS "$control/control/heartbeats" | python3 -c '
import json, sys
beats = [b["heartbeat"] for b in json.load(sys.stdin)]
assert [b["ended"] for b in beats if b["pack"] == "main"].count(True) == 1, beats' ||
  fail "the CLI ended before the last heartbeat of the game"
grep -qxF '{"error":"Сборка «Основная» уже запущена"}' "$work/out" ||
  fail "a second Play was not refused: $(printed)"
[[ $(printed) =~ ^preparing\ .*ok:started\ .*error:Сборка\ «Основная»\ уже\ запущена\ .*ok:null\ .*idle$ ]] ||
  fail "play, play, close_games: $(printed)"
grep -q 'main: closing the game at the player.s request' "$work/err" || fail "no line about the close"
[[ $(printed) != *remote:* ]] || fail "a notice for the player's own close"

# ---- the tuning pack: a level chosen before its first Play, a slow game after it --------------
configure 'c["pack"] = "horizon"'
invoke apply_tuning '{"tier":"medium"}' >"$work/applied.json"
grep -q '"ok"' "$work/applied.json" || fail "apply_tuning: $(cat "$work/applied.json")"
[[ -f $data/tuning/horizon.json ]] || fail "no pending level"
game_commands horizon "performance seconds=130 median=25 low=15" "exit 0"
play_cli play '{"defaults":"keep"}' || fail "play horizon: $(grep -v '"event"' "$work/out")"
[[ ! -e $data/tuning/horizon.json ]] || fail "the pending level stayed"
[[ $(printed) == *" running "*" idle hint:true:low" ]] || fail "no hint after the slow game: $(printed)"
grep -q '"pack":"horizon","slow":true,"tier":"low","median":25,"low":15' "$work/out" ||
  fail "the hint: $(grep tuning-hint "$work/out")"
options=$(launch_record horizon 'r["files"]["options.txt"]["text"]')
for line in 'graphicsPreset:"custom"' renderDistance:12 simulationDistance:8; do
  grep -qxF "$line" <<<"$options" || fail "options.txt as the game read it lacks $line: $options"
done
dh=$(launch_record horizon 'r["files"]["config/DistantHorizons.toml"]["text"]')
grep -qE '^\s*lodChunkRenderDistanceRadius = 128$' <<<"$dh" || fail "DistantHorizons.toml: $dh"
grep -qE '^\s*horizontalQuality = "LOW"$' <<<"$dh" || fail "DistantHorizons.toml: $dh"
grep -qF 'horizon: wrote the game settings of the' "$work/err" || fail "no line about the level"

# Silenced: the same slow game brings no hint, and nothing is pending to be written again.
invoke quiet_tuning '{"pack":"horizon"}' | grep -q '"horizon":{"tier":"medium","quiet":true}' ||
  fail "quiet_tuning"
game_commands horizon "performance seconds=130 median=25 low=15" "exit 0"
play_cli play '{"defaults":"keep"}' || fail "play horizon again: $(grep -v '"event"' "$work/out")"
[[ $(printed) == *" running "*" idle" ]] || fail "the silenced game: $(printed)"
if grep -qF 'horizon: wrote the game settings' "$work/err"; then fail "a level written twice"; fi
grep -qF 'fps in the middle' "$work/err" || fail "the measurement was not read"

# ---- the Forge-shaped pack: the loader's own jar comes with no address, its install makes it,
# and the game starts through it ----------------------------------------------------------------
configure 'c["pack"] = "forge"'
game_commands forge "exit 0"
play_cli play '{"defaults":"keep"}' || fail "play forge: $(grep -v '"event"' "$work/out")"
[[ $(printed events) == "preparing progress:metadata progress:minecraft progress:loader progress:content progress:launch running"*" idle" ]] ||
  fail "the forge road: $(printed)"
grep -qF 'forge: the game exited with code 0' "$work/err" || fail "the forge game did not run to its end"
own=$data/libraries/net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0.jar
[[ -f $own ]] || fail "the loader's install did not make its jar"
[[ $(launch_record forge 'r["properties"]["java.class.path"].split(":")[0]') == "$own" ]] ||
  fail "the loader's jar is not first on the class path: $(launch_record forge 'r["properties"]["java.class.path"]')"
[[ $(launch_record forge 'r["properties"]["sun.java.command"].split(" ")[0] + " " + r["argv"][r["argv"].index("--launchTarget") + 1]') == "cpw.mods.modlauncher.Launcher fmlclient" ]] ||
  fail "not started through the loader: $(launch_record forge 'r["argv"]')"

if grep -qF "$token" "$work/cli.log"; then fail "the token is in the log"; fi
echo "play_cli: ok"
