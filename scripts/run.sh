#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the foreground on a demo program
# folder (./run, created on first start). Extra arguments go to the server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
mkdir -p "$root/run"
exec "$root/build/app/tarvik-serverd" --home "$root/run" "$@"
