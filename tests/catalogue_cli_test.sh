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
work=$(mktemp -d)
community_pid=

cleanup() {
  if [[ -n $community_pid ]]; then
    kill "$community_pid" 2>/dev/null || true
    wait "$community_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- cli log" >&2
  cat "$work/cli.log" >&2 || true
  exit 1
}

# Nothing may leave the machine, not even through a proxy.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config NO_COLOR=1
mkdir -p "$HOME"

# The signing tool writes FILE.sig: base64 of a 64-byte signature.
printf '{"schema":1,"packs":[]}\n' >"$work/doc.json"
"$community" sign "$work/doc.json" || fail "sign failed"
python3 -c 'import base64,sys; s=open(sys.argv[1]).read(); assert len(s) == 88 and len(base64.b64decode(s, validate=True)) == 64, s' \
  "$work/doc.json.sig" || fail "doc.json.sig is no signature"
if "$community" sign 2>/dev/null; then fail "sign without a file succeeded"; fi

mkfifo "$work/ready"
"$community" --state "$work/state" --settings-out "$work/settings.json" >"$work/ready" \
  2>"$work/community.log" &
community_pid=$!
exec 3<"$work/ready"
read -r word control <&3 || fail "the community did not start"
[[ $word == ready ]] || fail "the community said: $word"
export PELLOMIRE_SETTINGS=$work/settings.json

invoke() {
  "$cli" invoke "$1" "$2" 2>>"$work/cli.log" || true
}
expect() {  # expect NAME ARGS ANSWER
  local got
  got=$(invoke "$1" "$2")
  [[ $got == "$3" ]] || fail "$1 $2: expected $3, got $got"
}
# The ids and tester flags of a list_packs answer: "main:false test:true".
packs() {
  python3 -c '
import json, sys
print(" ".join("%s:%s" % (p["id"], json.dumps(p["testers"])) for p in json.loads(sys.argv[1])["ok"]))' "$1"
}

expect account_access '{}' '{"ok":{"tester":false}}'

invoke login '{"username":"Steve","password":"demo"}' >/dev/null
[[ $(packs "$(invoke list_packs '{}')") == "main:false test:true" ]] || fail "list_packs as Steve"
expect account_access '{}' '{"ok":{"tester":false}}'

invoke login '{"username":"Alex","password":"demo"}' >/dev/null
[[ $(packs "$(invoke list_packs '{}')") == "main:false test:true" ]] || fail "list_packs as Alex"
expect account_access '{}' '{"ok":{"tester":true}}'
echo "catalogue_cli: ok"
