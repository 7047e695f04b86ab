#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the foreground on a demo program
# folder (./run). On the first start the folder is set up: port 2121 and an account
# "anonymous" with an empty password (any non-empty password logs in) that may read and list
# ./run/pub. Extra arguments go to the server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
daemon="$root/build/app/tarvik-serverd"
home="$root/run"
if [ ! -f "$home/TarvikServer.xml" ]; then
    mkdir -p "$home/pub"
    cat >"$home/pub/README.txt" <<'TEXT'
Tarvik Server demo folder.

This is the home folder of the account "anonymous" (any non-empty password), which may
read and list here but not change anything. Add accounts and folders with
    tarvik-serverd --home run user ...
(run it without the server running; see tarvik-serverd --help).
TEXT
    printf 'Hello from Tarvik Server.\n' >"$home/pub/hello.txt"
    seq 1 20000 >"$home/pub/numbers.txt"
    "$daemon" --home "$home" setting Serverport 2121
    "$daemon" --home "$home" user add anonymous ""
    "$daemon" --home "$home" user dir anonymous "$home/pub" --perms RL --home
fi
exec "$daemon" --home "$home" "$@"
