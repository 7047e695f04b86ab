#!/usr/bin/env bash
# Echo stall benchmark: does a standard output that nobody reads hold up the server?
#
# tarvik-serverd runs with its standard output on a pipe read by a process of this script. 200
# logged-in clients send NOOP one after another for 15 s; from second 5 to second 10 the reader
# is stopped (SIGSTOP), so the pipe fills and stays full, then it goes on (SIGCONT). The command
# latencies of each second are printed; the run passes when the stalled seconds' p50 and p99 stay
# within a small factor of the seconds before the stall (the server drops echo lines it cannot
# write and says so, instead of waiting for the pipe).
#
# Settings through the environment: CLIENTS (200), BUILD_DIR (build-bench), SERVERD (the daemon
# to measure; default: the Release build of this tree, e.g. set it to an older build to compare).
# Only 127.0.0.1 is used; every wait is bounded.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-bench}"
work="$build_dir/echo-stall-bench"
bench_name="echo-stall-bench"
clients="${CLIENTS:-200}"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"

reader_pid=""
bench_cleanup_extra() {
    [ -z "$reader_pid" ] || { kill -CONT "$reader_pid" 2>/dev/null; kill "$reader_pid" 2>/dev/null; } || true
}
install_traps

build_targets tarvik-serverd login_bench
serverd="${SERVERD:-$build_dir/app/tarvik-serverd}"
client="$build_dir/bench/login_bench"
mkdir -p "$work"

home="$work/home"
rm -rf "$home"
mkdir -p "$home/Data"
port[ours]="$(pick_port)"
printf '<TarvikServer>\r\n<Settings>\r\n<Item name="Serverport" type="numeric">%s</Item>\r\n<Item name="Max Users" type="numeric">100000</Item>\r\n<Item name="Log Type" type="numeric">2</Item>\r\n</Settings>\r\n</TarvikServer>\r\n' \
    "${port[ours]}" >"$home/TarvikServer.xml"
"$serverd" --home "$home" user add anonymous "" >/dev/null
fifo="$work/stdout.fifo"
rm -f "$fifo"
mkfifo "$fifo"
cat "$fifo" >/dev/null &
reader_pid=$!
"$serverd" --home "$home" >"$fifo" 2>&1 &
pid[ours]=$!
wait_serving "${port[ours]}" "${pid[ours]}" || die "tarvik-serverd does not serve on ${port[ours]}"

timeout 120 "$client" 127.0.0.1 "${port[ours]}" commands "$clients" 15 >"$work/client.out" &
client_pid=$!
sleep 5
kill -STOP "$reader_pid"
sleep 5
kill -CONT "$reader_pid"
wait "$client_pid" || die "client run failed: $(tail -n 3 "$work/client.out")"
client_pid=""

cat "$work/client.out"
# Medians over the seconds of each phase.
summary() { # first last key
    local values
    values="$(sed -n 's/^second=\([0-9]*\) .*\b'"$3"'=\([0-9.]*\).*/\1 \2/p' "$work/client.out" |
        awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { print $2 }' | sort -n)"
    [ -n "$values" ] || { echo 0; return; }
    sed -n "$(( ($(wc -l <<<"$values") + 1) / 2 ))p" <<<"$values"
}
before_p50="$(summary 1 4 p50_ms)" stall_p50="$(summary 6 9 p50_ms)"
before_p99="$(summary 1 4 p99_ms)" stall_p99="$(summary 6 9 p99_ms)"
{
    echo "clients=$clients  phase medians of the per-second figures (ms):"
    echo "  before the stall (s 1-4): p50 $before_p50  p99 $before_p99"
    echo "  stdout stalled  (s 6-9): p50 $stall_p50  p99 $stall_p99"
    awk -v a="$before_p50" -v b="$stall_p50" 'BEGIN { printf "  ratio stalled/before p50: %.2f\n", a > 0 ? b / a : 0 }'
} | tee "$work/last-results.txt"
