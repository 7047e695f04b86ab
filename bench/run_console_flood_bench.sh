#!/usr/bin/env bash
# The console under a log flood: 50 clients, about 2,000 log lines per second, for SECONDS
# (default 10), first idle then flooded, on Qt's offscreen platform and under Xvfb (real X11
# drawing). Prints the GUI thread's longest stall; see bench/README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
seconds="${1:-10}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build_dir" -DTARVIK_BUILD_CONSOLE=ON >/dev/null
cmake --build "$build_dir" --target console_flood_bench >/dev/null
bench="$build_dir/bench/console_flood_bench"
echo "== offscreen"
QT_QPA_PLATFORM=offscreen "$bench" "$seconds" 50 2000
echo "== Xvfb (xcb)"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$bench" "$seconds" 50 2000
echo "== Xvfb (xcb), Screen Log Max Line 10000"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$bench" "$seconds" 50 2000 10000
