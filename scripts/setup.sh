#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, then builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ lld pkg-config curl ca-certificates
  libboost1.81-dev libboost-filesystem1.81-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libarchive-dev libzstd-dev zlib1g-dev libpng-dev
  libturbojpeg0-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libxtst-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth imagemagick chromium webkit2gtk-driver minisign openjdk-17-jdk-headless
  pci.ids  # the makers' names of the graphics adapters, which the computer survey reports
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page, and the demo community's real peers (the game server of the server list ping).
for dir in ui community/peers; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      npm --prefix "$dir" ci --no-audit --no-fund
    fi
  fi
done

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build
