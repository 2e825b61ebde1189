# What the CLI tests share: a temporary home, a running demo community with its settings file,
# and helpers that run one command through pellomire-cli. Source it after setting
# `community` (the community executable) and `cli` (the CLI executable).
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

# Starts the community; it prints "ready <control address>" once every host listens, and
# `control` holds that address afterwards.
start_community() {
  mkfifo "$work/ready"
  "$community" --state "$work/state" --settings-out "$work/settings.json" >"$work/ready" \
    2>"$work/community.log" &
  community_pid=$!
  exec 3<"$work/ready"
  read -r word control <&3 || fail "the community did not start"
  [[ $word == ready ]] || fail "the community said: $word"
  export PELLOMIRE_SETTINGS=$work/settings.json
}

# One command; its answer line on stdout, its log appended to cli.log.
invoke() {
  "$cli" invoke "$1" "$2" 2>>"$work/cli.log" || true
}
expect() {  # expect NAME ARGS ANSWER
  local got
  got=$(invoke "$1" "$2")
  [[ $got == "$3" ]] || fail "$1 $2: expected $3, got $got"
}
