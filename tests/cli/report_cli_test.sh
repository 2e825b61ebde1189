#!/usr/bin/env bash
# report_bug end to end: pellomire-cli against a running pellomire-community, from the files a
# player's launcher and game leave behind to what the community's bug-report service received,
# and the report's page written where the CLI records the pages it would open.
#
#   report_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash, curl (for the community's control endpoint) and python3.
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"
start_community
export PELLOMIRE_OPENED_PAGES=$work/opened-pages

login=$(invoke login '{"username":"Steve","password":"demo"}')
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ok"]["access_token"])' "$login")
[[ ${#token} -gt 7 ]] || fail "login: $login"

# What the launcher and the game left behind: the launcher's log, the game's log, a crash
# report, mods and three screenshots of 2,560 x 1,440 taken a minute ago.
root=$XDG_DATA_HOME/PellomireLauncher
python3 - "$root" "$token" <<'PY'
import os, struct, sys, time, zlib
root, token = sys.argv[1], sys.argv[2]
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data.encode() if isinstance(data, str) else data)
put(f"{root}/logs/launcher.log", f"INFO signed in with {token}\n")
event = ('<log4j:Event logger="net.minecraft.client.Minecraft" timestamp="1700000000000" '
         'level="WARN" thread="Render thread">\n'
         f'  <log4j:Message><![CDATA[session {token}]]></log4j:Message>\n</log4j:Event>\n')
put(f"{root}/logs/game-main.log", event + f"java --accessToken {token} --version 1.20.1\n")
inst = f"{root}/instances/main"
put(f"{inst}/crash-reports/crash-2026-01-01_12.00.00-client.txt", f"crash with {token}\n")
put(f"{inst}/mods/sodium.jar", "s" * 100)
w, h = 2560, 1440
row = bytes((x // 10) % 256 for x in range(w * 3))
rows = b"".join(b"\x00" + row for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
for i in range(3):
    path = f"{inst}/screenshots/2026-01-01_12.00.0{i}.png"
    put(path, png)
    t = time.time() - 60 + i
    os.utime(path, (t, t))
PY

answer=$(invoke report_bug '{"pack":"main"}')
read -r id url files images < <(python3 -c '
import json, sys
v = json.loads(sys.argv[1])["ok"]
print(v["id"], v["url"], ",".join(f["name"] for f in v["files"]), v["images"])' "$answer") ||
  fail "report_bug: $answer"
[[ $files == launcher.log,game-main.log,crash-2026-01-01_12.00.00-client.txt ]] || fail "files: $answer"
[[ $images == 3 ]] || fail "images: $answer"
[[ $(cat "$PELLOMIRE_OPENED_PAGES") == "$url" ]] || fail "the page written: $(cat "$PELLOMIRE_OPENED_PAGES")"
ca=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["ca_file"])' "$work/settings.json")
curl -fsS --cacert "$ca" "$url" | grep -qF "$id" || fail "the report's page does not show"
grep -qF "sent bug report draft $id with 3 files and 3 screenshots" "$work/cli.log" ||
  fail "no line about the report"

# What the service received: under its limit, three JPEGs of 1,920 pixels, and no token in
# any byte of it.
curl -fsS "$control/control/bug-reports" >"$work/received.json"
python3 - "$work/received.json" "$token" <<'PY' || fail "what the service received"
import base64, json, struct, sys
reports = json.load(open(sys.argv[1]))
token = sys.argv[2]
assert len(reports) == 1, reports
received = reports[0]["received"]
assert received[0]["length"] < 921600, received[0]["length"]
text = received[0]["body"]["files"][1]["text"]
assert text.startswith("[22:13:20Z] [Render thread/WARN] [Minecraft]: session <скрыто>\n"), text
everything = json.dumps(reports, ensure_ascii=False).encode()
for r in received[1:]:
    jpeg = base64.b64decode(r["parts"][0]["base64"])
    everything += jpeg
    i = 2
    while jpeg[i] == 0xFF and jpeg[i + 1] not in (0xC0, 0xC2):
        i += 2 + struct.unpack(">H", jpeg[i + 2:i + 4])[0]
    h, w = struct.unpack(">HH", jpeg[i + 5:i + 9])
    assert (w, h) == (1920, 1080), (w, h)
assert len(received) == 4, len(received)
assert token.encode() not in everything
PY

# A refusal with the service's own text, and nothing opened for it.
curl -fsS -X POST -H 'Content-Type: application/json' "$control/control/faults" \
  -d '{"host":"eu-api","path":"/api/launcher/bug-reports","method":"POST","status":409,"body":"{\"errorMessage\":\"Сообщение уже отправлено\"}"}' >/dev/null
expect report_bug '{"pack":"main"}' '{"error":"Сообщение уже отправлено"}'
[[ $(wc -l <"$PELLOMIRE_OPENED_PAGES") == 1 ]] || fail "a refused report opened a page"

if grep -qF "$token" "$work/cli.log"; then fail "the token is in the log"; fi
echo "report_cli: ok"
