#!/usr/bin/env bash
# The account and texture commands end to end: pellomire-cli against a running
# pellomire-community, as a player's sessions would go.
#
#   auth_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash, curl (for the community's control endpoint) and python3 (to read JSON answers).
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"
start_community

# A member of the JSON answer's "ok" value.
member() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])["ok"]
v = None if v is None else v[sys.argv[2]]
print(json.dumps(v) if v is None or isinstance(v, bool) else v)' "$1" "$2"
}
stored_account() {
  python3 - "$work/home" <<'PY'
import json, pathlib, sys
files = list(pathlib.Path(sys.argv[1]).rglob("launcher.json"))
account = json.loads(files[0].read_text())["account"] if files else None
print("null" if account is None else account["username"])
PY
}
control_post() {
  curl -fsS -X POST -H 'Content-Type: application/json' -d '{}' "$control$1" >/dev/null
}

nickname=CliPlayer
expect register "{\"username\":\" $nickname \",\"email\":\"$nickname@pellomire.test\",\"password\":\"long-password\",\"inviteCode\":\" PELLOMIRE-DEMO \"}" '{"ok":null}'
expect register '{"username":"Steve","email":"s@pellomire.test","password":"long-password","inviteCode":"PELLOMIRE-DEMO"}' \
  '{"error":"Ник «Steve» уже занят"}'
expect login '{"username":"Steve","password":""}' '{"error":"Введите пароль"}'
expect login '{"username":"St","password":"demo"}' '{"error":"Ник должен быть от 3 до 16 символов"}'

answer=$(invoke login '{"username":" Steve ","password":"demo"}')
[[ $(member "$answer" username) == Steve ]] || fail "login: $answer"
[[ $(stored_account) == Steve ]] || fail "launcher.json does not hold Steve"
token=$(member "$answer" access_token)

# A valid session stays as it is.
expect session_check '{}' "$answer"

# A stale one is refreshed and launcher.json gets the new tokens.
control_post /control/accounts/Steve/expire
refreshed=$(invoke session_check '{}')
new_token=$(member "$refreshed" access_token)
[[ $new_token != "$token" && $new_token != null ]] || fail "session_check did not refresh: $refreshed"
expect session_check '{}' "$refreshed"

# One the service has ended signs out.
control_post /control/accounts/Steve/revoke
expect session_check '{}' '{"ok":null}'
[[ $(stored_account) == null ]] || fail "the refused session is still stored"
grep -q 'session expired: Сессия истекла, войдите заново' "$work/cli.log" || fail "no 'session expired' line"

# Textures.
invoke login "{\"username\":\"$nickname\",\"password\":\"long-password\"}" >/dev/null
python3 - "$work" <<'PY'
import struct, sys, zlib
def png(w, h, rgba, path):
    rows = b"".join(b"\x00" + bytes(rgba) * w for _ in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    head = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
png(64, 64, (200, 120, 40, 255), sys.argv[1] + "/skin.png")
png(64, 32, (30, 60, 200, 255), sys.argv[1] + "/cape.png")
PY
expect player_textures '{}' '{"ok":{"skinUrl":null,"capeUrl":null,"slim":false}}'
expect set_texture "{\"path\":\"$work/skin.png\",\"cape\":false,\"slim\":true}" '{"ok":null}'
[[ $(member "$(invoke player_textures '{}')" slim) == true ]] || fail "the skin is not slim"
expect set_texture "{\"path\":\"$work/skin.png\",\"cape\":false,\"slim\":false}" '{"ok":null}'
expect set_texture "{\"path\":\"$work/cape.png\",\"cape\":true,\"slim\":false}" '{"ok":null}'
textures=$(invoke player_textures '{}')
[[ $(member "$textures" slim) == false ]] || fail "the skin is still slim: $textures"
cape_url=$(member "$textures" capeUrl)
[[ $cape_url == https://* ]] || fail "no cape: $textures"
expected_preview=$(python3 -c 'import base64,sys; print("data:image/png;base64," + base64.b64encode(open(sys.argv[1],"rb").read()).decode())' "$work/cape.png")
preview=$(invoke texture_preview '{"cape":true}')
[[ $preview == "{\"ok\":\"$expected_preview\"}" ]] || fail "texture_preview: $preview"
expect clear_texture '{"cape":false}' '{"ok":null}'
[[ $(member "$(invoke player_textures '{}')" skinUrl) == null ]] || fail "the skin was not cleared"
expect set_texture "{\"path\":\"$work/missing.png\",\"cape\":false,\"slim\":false}" \
  '{"error":"не удалось прочитать файл: нет такого файла или папки"}'
PELLOMIRE_CLI_PICK=$work/skin.png expect pick_png '{}' "{\"ok\":\"$work/skin.png\"}"
expect pick_png '{}' '{"ok":null}'

# Sign-out works with the service down too.
kill "$community_pid"
wait "$community_pid" 2>/dev/null || true
community_pid=
expect logout '{}' '{"ok":null}'
[[ $(stored_account) == null ]] || fail "logout left the account"
grep -q 'could not tell the server about the logout: ' "$work/cli.log" || fail "no logout warning"

# No token ever reached the log.
for t in "$token" "$new_token"; do
  if grep -qF "$t" "$work/cli.log"; then fail "a token is in the log"; fi
done
echo "auth_cli: ok"
