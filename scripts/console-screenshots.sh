#!/usr/bin/env bash
# Takes screenshots of the console under Xvfb: the main window with two clients, the menus,
# the tip window and the operator dialogs, as PNG files in OUTPUT_DIR (default
# build/screenshots), plus the whole screen.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/screenshots}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DTARVIK_BUILD_CONSOLE=ON >/dev/null
mkdir -p "$out"
export TARVIK_NO_POWER_ACTIONS=1 QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1280x900x24" "$root/build/tests/console_screenshots" "$out"
