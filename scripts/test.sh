#!/usr/bin/env bash
# Installs what is missing, builds (with the console), and runs every test. The console's tests
# run on Qt's offscreen platform: no display is needed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DTARVIK_BUILD_CONSOLE=ON
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
