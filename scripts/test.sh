#!/usr/bin/env bash
# Installs, builds and runs every test: the back end's, the page's unit tests and the browser
# and window tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
if [ -f ui/package.json ]; then
  npm --prefix ui test
  npm --prefix ui run e2e
fi
