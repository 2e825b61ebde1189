#!/usr/bin/env bash
# install-version end to end: pellomire-cli against a running pellomire-community's game mirror
# and Java runtime service.
#
#   install_cli_test.sh PELLOMIRE_COMMUNITY PELLOMIRE_CLI
#
# Needs bash, curl and python3 (to read JSON answers).
set -euo pipefail

community=$1
cli=$2
source "$(dirname "$0")/cli_lib.sh"

start_community
data=$XDG_DATA_HOME/PellomireLauncher

# Runs install-version; its stdout in $work/out, its log appended to cli.log.
install() {
  local rc=0
  "$cli" install-version "$1" >"$work/out" 2>"$work/err" || rc=$?
  cat "$work/err" >>"$work/cli.log"
  return $rc
}
# A member of the last line's answer: field ok.java.major
field() {
  python3 -c '
import json, sys
v = json.loads(open(sys.argv[1]).read().splitlines()[-1])
for k in sys.argv[2].split("."):
    v = v[k]
print(v if not isinstance(v, (list, dict)) else json.dumps(v))' "$work/out" "$1"
}
requests() {
  curl -sf "$control/control/requests" | python3 -c '
import json, sys
print(" ".join(r["host"] + ":" + r["path"] for r in json.load(sys.stdin)))'
}

install 1.20.1 || fail "install-version 1.20.1 failed: $(tail -1 "$work/out")"
[[ $(field ok.java.major) == 17 ]] || fail "no Java 17: $(tail -1 "$work/out")"
[[ $(field ok.nativesFolder) == "$data/natives/1.20.1" ]] || fail "natives folder"
[[ $(field ok.assets) -gt 0 ]] || fail "no assets"
grep -q '"event":"pellomire://progress","payload":{"stage":"minecraft"' "$work/out" ||
  fail "no progress events"
grep -q 'pellomire_core::java: Java 17\..* is ready: ' "$work/err" || fail "no ready line"
python3 -c 'import json,sys,os; assert all(os.path.isfile(p) for p in json.loads(sys.argv[1]))' \
  "$(field ok.classPath)" || fail "a class-path jar is missing"

curl -sf -X DELETE "$control/control/requests" >/dev/null
install 1.20.1 || fail "second install-version 1.20.1 failed"
[[ $(requests) == "mirror:/mc/game/version_manifest_v2.json" ]] ||
  fail "the second run asked for more than the manifest: $(requests)"
grep -q 'manifest 1.20.1 taken from cache' "$work/err" || fail "version document not from the cache"
grep -q 'asset index 5 taken from cache' "$work/err" || fail "asset index not from the cache"

# The version installs, its Java (8) the service has not.
if install 1.7.10; then fail "1.7.10 had a Java 8"; fi
[[ $(tail -1 "$work/out") == '{"error":"для Java 8 нет сборки под linux-x64"}' ]] ||
  fail "1.7.10: $(tail -1 "$work/out")"
grep -q '^{"installed":{"version":"1.7.10"' "$work/out" || fail "1.7.10 was not installed"
ls "$data/natives/1.7.10"/*.so >/dev/null || fail "no legacy natives"
[[ ! -e $data/natives/1.7.10/META-INF && ! -e $data/natives/1.7.10/MANIFEST.MF ]] ||
  fail "META-INF was extracted"

if install 1.0-no-such-version; then fail "a missing version installed"; fi
[[ $(tail -1 "$work/out") == '{"error":"версия Minecraft 1.0-no-such-version не найдена в манифесте Mojang"}' ]] ||
  fail "missing version: $(tail -1 "$work/out")"
echo "install_cli: ok"
