#!/usr/bin/env bash
# Takes screenshots of the console under Xvfb: the main window with two clients, the menus,
# the tip window, the operator dialogs and every page of the editing dialogs, as PNG files in
# OUTPUT_DIR (default build/screenshots), once at the default size and once at 125 % scale
# (OUTPUT_DIR/scale-125).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/screenshots}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DTARVIK_BUILD_CONSOLE=ON >/dev/null
mkdir -p "$out"
# Shown windows are taken from the X screen itself (import -window root), as a person sees them.
export TARVIK_NO_POWER_ACTIONS=1 QT_QPA_PLATFORM=xcb TARVIK_SHOT_SCREEN=1
xvfb-run -a -s "-screen 0 1280x900x24" "$root/build/tests/console_screenshots" "$out"
mkdir -p "$out/scale-125"
QT_SCALE_FACTOR=1.25 xvfb-run -a -s "-screen 0 1600x1100x24" \
    "$root/build/tests/console_screenshots" "$out/scale-125"
