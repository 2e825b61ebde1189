#!/usr/bin/env bash
# The catalogue commands end to end: pellomire-cli against a running pellomire-community, and
# the community's signing tool.
#
#   catalogue_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash and python3 (to read JSON answers).
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"

# The signing tool writes FILE.sig: base64 of a 64-byte signature.
printf '{"schema":1,"packs":[]}\n' >"$work/doc.json"
"$community" sign "$work/doc.json" || fail "sign failed"
python3 -c 'import base64,sys; s=open(sys.argv[1]).read(); assert len(s) == 88 and len(base64.b64decode(s, validate=True)) == 64, s' \
  "$work/doc.json.sig" || fail "doc.json.sig is no signature"
if "$community" sign 2>/dev/null; then fail "sign without a file succeeded"; fi

start_community

# The ids and tester flags of a list_packs answer and the pack chosen:
# "main:false test:true horizon:false forge:false -> main".
packs() {
  python3 -c '
import json, sys
ok = json.loads(sys.argv[1])["ok"]
print(" ".join("%s:%s" % (p["id"], json.dumps(p["testers"])) for p in ok["packs"]), "->", ok["pack"])' "$1"
}

expect account_access '{}' '{"ok":{"tester":false}}'

invoke login '{"username":"Steve","password":"demo"}' >/dev/null
[[ $(packs "$(invoke list_packs '{}')") == "main:false test:true horizon:false forge:false -> main" ]] || fail "list_packs as Steve"
expect account_access '{}' '{"ok":{"tester":false}}'

invoke login '{"username":"Alex","password":"demo"}' >/dev/null
[[ $(packs "$(invoke list_packs '{}')") == "main:false test:true horizon:false forge:false -> main" ]] || fail "list_packs as Alex"
expect account_access '{}' '{"ok":{"tester":true}}'
echo "catalogue_cli: ok"
