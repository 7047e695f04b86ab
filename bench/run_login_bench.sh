#!/usr/bin/env bash
# Login benchmark: tarvik-serverd against vsftpd, all on 127.0.0.1, in the same run.
#
# Servers:
#   ours        tarvik-serverd, Release build, no log file, standard output to /dev/null
#   vsftpd      vsftpd with Debian's defaults for everything the brief does not set; this
#               includes isolate=YES and isolate_network=YES (new PID, IPC and network
#               namespaces for every session)
#   vsftpd-noiso  the same with isolate=NO and isolate_network=NO (no namespaces, like ours);
#               left out with PEER_NOISO=0
#
# Measures, for each server, RUNS times interleaved (the order rotates per run):
#   - sequential logins per second (SEQ sessions, one client), with session latencies,
#   - parallel logins per second (PAR_CLIENTS clients x PAR_SESSIONS sessions each),
#   - memory per idle logged-in connection (IDLE connections held open): the growth of the
#     server's VmRSS (vsftpd: summed over its whole process tree) divided by IDLE, and the same
#     for PSS, which divides pages shared between vsftpd's forked processes among them,
#   - server CPU time per login (process, threads and reaped children) over the rate runs,
# and prints a table of medians with the ratios ours/peer.
#
# Usage: bench/run_login_bench.sh
#   environment: RUNS SEQ PAR_CLIENTS PAR_SESSIONS IDLE BUILD_DIR PEER_NOISO=0
#                LOG_ON=1 (our server writes its log file too)
# Needs root (vsftpd binds, chroots and changes user) and apt-get for fetching vsftpd once; the
# package is unpacked under BUILD_DIR/login-bench/, never installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-bench}"
work="$build_dir/login-bench"
runs="${RUNS:-5}"
seq_sessions="${SEQ:-2000}"
par_clients="${PAR_CLIENTS:-8}"
par_sessions="${PAR_SESSIONS:-500}"
idle_count="${IDLE:-200}"
log_on="${LOG_ON:-0}"
clk_tck="$(getconf CLK_TCK)"

bench_name=run_login_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

servers=(ours vsftpd)
[ "${PEER_NOISO:-1}" = 0 ] || servers+=(vsftpd-noiso)
results=""
account_tool=""
client_pid=""

bench_cleanup_extra() {
    local client_job
    for client_job in "${IDLE_CLIENT_PID:-}" "$client_pid"; do
        [ -z "$client_job" ] || kill "$client_job" 2>/dev/null || true
    done
}
install_traps

# ---------------------------------------------------------------- process tree and memory
# "RSS_KiB PSS_KiB PROCESSES" summed over the tree of the pid.
tree_memory() {
    local p rss pss total_rss=0 total_pss=0 count=0
    for p in $(tree_pids "$1"); do
        rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)"
        pss="$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)"
        [ -n "$rss" ] || continue
        total_rss=$((total_rss + rss))
        total_pss=$((total_pss + ${pss:-0}))
        count=$((count + 1))
    done
    echo "$total_rss $total_pss $count"
}

# ---------------------------------------------------------------- build
build() { build_targets tarvik-serverd login_bench make_user_db; }

# ---------------------------------------------------------------- ports and servers
start_ours() {
    local home="$work/ours-home" log_type=2
    [ "$log_on" = 1 ] && log_type=1
    port[ours]="$(pick_port)"
    rm -rf "$home"
    mkdir -p "$home/Data"
    printf '<TarvikServer>\r\n<Settings>\r\n<Item name="Serverport" type="numeric">%s</Item>\r\n<Item name="Max Users" type="numeric">100000</Item>\r\n<Item name="Log Type" type="numeric">%s</Item>\r\n</Settings>\r\n</TarvikServer>\r\n' \
        "${port[ours]}" "$log_type" >"$home/TarvikServer.xml"
    # The daemon's own account command when it has one, else the helper.
    account_tool="tarvik-serverd user add"
    if ! { "$serverd" --help 2>&1 | grep -q 'user add' &&
        "$serverd" --home "$home" user add anonymous "" >/dev/null 2>&1; }; then
        account_tool="bench/make_user_db"
        "$build_dir/bench/make_user_db" "$home" anonymous
    fi
    [ -s "$home/Data/user.wfd" ] || die "no user.wfd for our server"
    "$serverd" --home "$home" >/dev/null 2>&1 &
    pid[ours]=$!
    wait_serving "${port[ours]}" "${pid[ours]}" ||
        die "tarvik-serverd does not serve on ${port[ours]}"
}

# ---------------------------------------------------------------- measurements
value_of() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

measure_rate() { # metric server client-args...
    local metric="$1" server="$2" out before after sessions
    shift 2
    before="$(cpu_ticks "${pid[$server]}")"
    # In the background, so that Ctrl-C or a TERM ends the run at once.
    timeout 300 "$client" 127.0.0.1 "${port[$server]}" "$@" >"$work/client.out" &
    client_pid=$!
    wait "$client_pid" || die "$server $metric failed: $(cat "$work/client.out")"
    client_pid=""
    out="$(cat "$work/client.out")"
    after="$(cpu_ticks "${pid[$server]}")"
    sessions="$(value_of sessions "$out")"
    record "$metric" "$server" "$(value_of logins_per_s "$out")"
    record "${metric}_p50" "$server" "$(value_of p50_ms "$out")"
    record "${metric}_p99" "$server" "$(value_of p99_ms "$out")"
    record "${metric}_max" "$server" "$(value_of max_ms "$out")"
    record "cpu_$metric" "$server" \
        "$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$sessions" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')"
}

measure_idle() { # server
    local server="$1" before after line status rss0 pss0 rss1 pss1 procs
    wait_tree_size "${pid[$server]}" 1 || die "$server still has session processes"
    sleep 0.5
    before="$(tree_memory "${pid[$server]}")"
    coproc IDLE_CLIENT {
        exec timeout 300 "$client" --hold 120 127.0.0.1 "${port[$server]}" idle "$idle_count"
    }
    line=""
    read -r -t 120 line <&"${IDLE_CLIENT[0]}" || true
    case "$line" in
    "ready connections=$idle_count failed=0"*) ;;
    *) die "$server idle: $line" ;;
    esac
    sleep 1 # let the server finish its per-login work
    after="$(tree_memory "${pid[$server]}")"
    echo go >&"${IDLE_CLIENT[1]}"
    read -r -t 120 line <&"${IDLE_CLIENT[0]}" || true
    status=0
    wait "$IDLE_CLIENT_PID" || status=$?
    unset IDLE_CLIENT_PID
    [ "$status" = 0 ] || die "$server idle quit: $line"
    read -r rss0 pss0 _ <<<"$before"
    read -r rss1 pss1 procs <<<"$after"
    record idle_rss "$server" "$(awk -v a="$rss0" -v b="$rss1" -v n="$idle_count" 'BEGIN {printf "%.1f", (b - a) / n}')"
    record idle_pss "$server" "$(awk -v a="$pss0" -v b="$pss1" -v n="$idle_count" 'BEGIN {printf "%.1f", (b - a) / n}')"
    record idle_procs "$server" "$procs"
    record base_rss "$server" "$rss0"
    wait_tree_size "${pid[$server]}" 1 || die "$server did not end its sessions"
}

one_round() { # server
    local server="$1"
    kill -0 "${pid[$server]}" 2>/dev/null || die "$server is not running"
    measure_rate sequential "$server" sequential "$seq_sessions"
    measure_rate parallel "$server" parallel "$par_clients" "$par_sessions"
    measure_idle "$server"
}

print_table() {
    local peers=("${servers[@]:1}") name
    echo "Login benchmark $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, kernel $(uname -r), load average before: $load_before"
    echo "Medians of $runs interleaved runs. ours: tarvik-serverd (Release, log file $([ "$log_on" = 1 ] && echo on || echo off), stdout to /dev/null)."
    printf 'vsftpd %s: Debian defaults (isolate=YES, isolate_network=YES)%s.\n' \
        "$(peer_version)" \
        "$([ "${#peers[@]}" -lt 2 ] || echo '; vsftpd-noiso: isolate=NO, isolate_network=NO')"
    echo
    printf '| %-40s | %9s' "measure" "ours"
    for name in "${peers[@]}"; do printf ' | %12s | %9s' "$name" "ours/peer"; done
    printf ' |\n|%s|%s' "$(printf -- '-%.0s' {1..42})" "$(printf -- '-%.0s' {1..11})"
    for name in "${peers[@]}"; do printf '|%s|%s' "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..11})"; done
    printf '|\n'
    row() { # label metric
        local o p
        o="$(median_of "$2" ours)"
        printf '| %-40s | %9s' "$1" "$o"
        for name in "${peers[@]}"; do
            p="$(median_of "$2" "$name")"
            printf ' | %12s | %9s' "$p" \
                "$(awk -v o="$o" -v p="$p" 'BEGIN {if (p + 0 == 0) print "-"; else printf "%.2f", o / p}')"
        done
        printf ' |\n'
    }
    row "sequential logins/s ($seq_sessions sessions)" sequential
    row "parallel logins/s ($par_clients x $par_sessions)" parallel
    row "RSS KiB per idle logged-in conn. ($idle_count)" idle_rss
    row "PSS KiB per idle logged-in conn. ($idle_count)" idle_pss
    row "sequential session ms, p50" sequential_p50
    row "sequential session ms, p99" sequential_p99
    row "parallel session ms, p50" parallel_p50
    row "parallel session ms, p99" parallel_p99
    row "parallel session ms, max" parallel_max
    row "server CPU us per sequential login" cpu_sequential
    row "server CPU us per parallel login" cpu_parallel
    row "server processes, $idle_count idle sessions" idle_procs
    row "server RSS KiB, no session" base_rss
    echo
    echo "All runs:"
    local metric
    for metric in sequential parallel parallel_max idle_rss idle_pss cpu_sequential; do
        for name in "${servers[@]}"; do
            printf '  %-15s %-13s %s\n' "$metric" "$name:" "$(all_of "$metric" "$name")"
        done
    done
}

# ---------------------------------------------------------------- main
[ "$(id -u)" = 0 ] || die "run as root (vsftpd needs it)"
load_before="$(cut -d ' ' -f 1-3 /proc/loadavg)"
mkdir -p "$work"
build
serverd="$build_dir/app/tarvik-serverd"
client="$build_dir/bench/login_bench"
fetch_peer

start_ours
start_peer vsftpd ""
if [[ " ${servers[*]} " == *" vsftpd-noiso "* ]]; then
    start_peer vsftpd-noiso $'isolate=NO\nisolate_network=NO'
fi
for name in "${servers[@]}"; do
    log "$name: pid ${pid[$name]}, port ${port[$name]}"
done
log "our log file: $([ "$log_on" = 1 ] && echo on || echo off); our account made by $account_tool"

count="${#servers[@]}"
for ((run = 0; run < runs; run++)); do
    # Rotates the order, so that no server always goes first or last.
    for ((i = 0; i < count; i++)); do
        one_round "${servers[(run + i) % count]}"
    done
    log "run $((run + 1))/$runs done"
done

print_table | tee "$work/last-results.txt"
