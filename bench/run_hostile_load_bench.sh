#!/usr/bin/env bash
# Load and hostile-peer benchmark: tarvik-serverd against vsftpd, all on loopback, same run.
#
# For each server (RUNS times, the order rotating), with hostile_bench as the client:
#   quiet     a good client alone: one command every 100 ms, one new login a second
#   load      SESSIONS logged-in sessions, TRANSFERS of them downloading a FILE_MB file in a
#             loop, the rest sending NOOP every 20 s; meanwhile the good client, and BURSTS
#             bursts of BURST connects at once (each greeted one logs in and quits)
#   hostile   SILENT silent connections from 127.0.0.2 and SLOW slowloris connections (a byte
#             every SLOW_INTERVAL s, no line end) from 127.0.0.3, held HOSTILE_SECONDS (past
#             the idle time-out of TIMEOUT_MIN minutes); meanwhile the good client
#   cap       SPREAD silent connections spread over 127.0.0.20-29 (past the total cap of
#             connections waiting for their login); meanwhile the good client
# The server's memory (VmRSS, and Pss, summed over its process tree) and descriptors are read
# before, every 2 s during the load and hostile phases (peak kept), and after each.
#
# The good client, the sessions and the bursts come from 127.0.0.1 (the bursts from
# 127.0.0.100-109); the server always listens on 127.0.0.1. Only loopback is used.
#
# Usage: sudo bench/run_hostile_load_bench.sh
#   environment: RUNS (1) SESSIONS (3000) TRANSFERS (50) FILE_MB (4) BURST (500) BURSTS (3)
#                SILENT (300) SLOW (300) SLOW_INTERVAL (5) SPREAD (600) GOOD_SECONDS (20)
#                TIMEOUT_MIN (1) HOSTILE_SECONDS (75) PEER=0 (ours only) PEER_ISOLATE=1
#                (vsftpd with its namespace isolation; off by default) BUILD_DIR
# Needs root (vsftpd chroots and changes user) and apt-get for fetching vsftpd once; the
# package is unpacked under BUILD_DIR/login-bench/, never installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-bench}"
work="$build_dir/hostile-bench"
runs="${RUNS:-1}"
sessions="${SESSIONS:-3000}"
transfers="${TRANSFERS:-50}"
file_mb="${FILE_MB:-4}"
burst="${BURST:-500}"
bursts="${BURSTS:-3}"
silent="${SILENT:-300}"
slow="${SLOW:-300}"
slow_interval="${SLOW_INTERVAL:-5}"
spread="${SPREAD:-600}"
good_seconds="${GOOD_SECONDS:-20}"
timeout_min="${TIMEOUT_MIN:-1}"
hostile_seconds="${HOSTILE_SECONDS:-75}"

bench_name=run_hostile_load_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

servers=(ours)
[ "${PEER:-1}" = 0 ] || servers+=(vsftpd)
results=""
jobs_started=()

bench_cleanup_extra() {
    local job
    for job in "${jobs_started[@]}"; do
        kill "$job" 2>/dev/null || true
    done
}
install_traps

# A client job in the background, its output in FILE; its pid in $last_job.
start_job() { # file command...
    local file="$1"
    shift
    timeout 400 "$@" >"$file" 2>&1 &
    last_job=$!
    jobs_started+=("$last_job")
}

wait_job() { # pid
    wait "$1" 2>/dev/null || true
}

# Waits (bounded) until FILE has a "ready" line.
wait_ready() { # file seconds
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -q '^ready' "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    die "no ready line in $1: $(tail -n 2 "$1")"
}

value_of() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2" | tail -n 1; }

# ---------------------------------------------------------------- process tree and memory
# "RSS_KiB PSS_KiB FDS PROCESSES THREADS" summed over the tree of the pid.
tree_usage() {
    local pids p status_files=() rollups=() fd_dirs=() rss pss fds threads
    pids="$(tree_pids "$1")"
    for p in $pids; do
        status_files+=("/proc/$p/status")
        rollups+=("/proc/$p/smaps_rollup")
        fd_dirs+=("/proc/$p/fd")
    done
    # Processes of a peer come and go while this reads: a vanished one is skipped.
    read -r rss threads < <({ cat "${status_files[@]}" 2>/dev/null || true; } |
        awk '/^VmRSS:/ {r += $2} /^Threads:/ {t += $2} END {print r + 0, t + 0}')
    pss="$({ cat "${rollups[@]}" 2>/dev/null || true; } | awk '/^Pss:/ {s += $2} END {print s + 0}')"
    fds="$({ find "${fd_dirs[@]}" -mindepth 1 -maxdepth 1 2>/dev/null || true; } | wc -l)"
    echo "$rss $pss $fds $(wc -w <<<"$pids") $threads"
}

# Samples the usage every 2 s into FILE until stopped; $sampler_pid.
start_sampler() { # server file
    (
        while kill -0 "${pid[$1]}" 2>/dev/null; do
            tree_usage "${pid[$1]}"
            sleep 2
        done
    ) >"$2" &
    sampler_pid=$!
    jobs_started+=("$sampler_pid")
}

stop_sampler() {
    kill "$sampler_pid" 2>/dev/null || true
    wait "$sampler_pid" 2>/dev/null || true
}

# Records the peak of each column of a sample file as PHASE_peak_{rss,pss,fds,procs,threads}.
record_peak() { # server phase file
    local peak
    peak="$(awk '{for (i = 1; i <= 5; i++) if ($i > m[i]) m[i] = $i} END {print m[1] + 0, m[2] + 0, m[3] + 0, m[4] + 0, m[5] + 0}' "$3")"
    record_usage "$1" "$2" "$peak"
}

record_usage() { # server phase "rss pss fds procs threads"
    local rss pss fds procs threads
    read -r rss pss fds procs threads <<<"$3"
    record "$2_rss" "$1" "$rss"
    record "$2_pss" "$1" "$pss"
    record "$2_fds" "$1" "$fds"
    record "$2_procs" "$1" "$procs"
    record "$2_threads" "$1" "$threads"
}

# Waits (bounded, 60 s) until the server has at most `fds` descriptors, and its tree one
# process: the sessions of the previous phase are gone.
wait_settled() { # server fds
    local i usage fds procs
    for ((i = 0; i < 120; i++)); do
        usage="$(tree_usage "${pid[$1]}")"
        read -r _ _ fds procs _ <<<"$usage"
        [ "$fds" -le "$2" ] && [ "$procs" -le 1 ] && return 0
        sleep 0.5
    done
    log "$1 did not settle: $usage"
}

# ---------------------------------------------------------------- servers
prepare_data() {
    data="$work/data"
    mkdir -p "$data"
    chmod 755 "$work" "$data"
    if [ "$(stat -c %s "$data/file.bin" 2>/dev/null || echo 0)" != $((file_mb * 1000000)) ]; then
        head -c $((file_mb * 1000000)) /dev/urandom >"$data/file.bin"
    fi
    chmod 644 "$data/file.bin"
}

start_ours() {
    # Caps of connections waiting for their login: the defaults (64 per address, 512 in all).
    start_ours_server ours anonymous "" "$data" RL wait_serving "Timeout:$timeout_min"
}

start_vsftpd() {
    local isolation=$'isolate=NO\nisolate_network=NO'
    [ "${PEER_ISOLATE:-0}" = 1 ] && isolation=""
    start_peer vsftpd "idle_session_timeout=$((timeout_min * 60))
$isolation" "$data"
}

# ---------------------------------------------------------------- phases
bench() { # server [--option value]... mode args...: a hostile_bench command line
    local server="$1" options=()
    shift
    while [[ "${1:-}" == --* ]]; do
        options+=("$1" "$2")
        shift 2
    done
    echo "$client" "${options[@]}" 127.0.0.1 "${port[$server]}" "$@"
}

record_good() { # server phase file
    local out
    out="$(grep '^mode=good' "$3" || true)"
    [ -n "$out" ] || log "$1 $2: good client: $(tail -n 2 "$3")"
    if [ "$(value_of login_failed "$out")" = 1 ]; then
        record "$2_good_max" "$1" "refused"
        return
    fi
    record "$2_good_p50" "$1" "$(value_of p50_ms "$out")"
    record "$2_good_p99" "$1" "$(value_of p99_ms "$out")"
    record "$2_good_max" "$1" "$(value_of max_ms "$out")"
    record "$2_good_failed" "$1" "$(value_of failed "$out")"
    record "$2_fresh" "$1" "$(value_of fresh_ok "$out")/$(value_of fresh "$out")"
    record "$2_fresh_max" "$1" "$(value_of login_max_ms "$out")"
}

record_peer_role() { # server phase file
    local out
    out="$(grep '^mode=' "$3" || true)"
    [ -n "$out" ] || log "$1 $2: $(tail -n 2 "$3")"
    record "$2_held" "$1" "$(value_of held "$out")"
    record "$2_refused" "$1" "$(value_of refused "$out")"
    record "$2_failed" "$1" "$(value_of failed "$out")"
    record "$2_closed" "$1" "$(value_of closed_by_server "$out")"
    record "$2_close_after" "$1" "$(value_of close_after_s_min "$out")-$(value_of close_after_s_max "$out")"
}

one_round() { # server
    local s="$1" f="$work/$1.run$((run + 1))" hold_job good_job b silent_job slow_job spread_job usage base_fds out
    kill -0 "${pid[$s]}" 2>/dev/null || die "$s is not running"
    wait_settled "$s" 1000000
    usage="$(tree_usage "${pid[$s]}")"
    record_usage "$s" before "$usage"
    base_fds="$(cut -d ' ' -f 3 <<<"$usage")"

    # quiet
    start_job "$f.quiet" $(bench "$s" good $((good_seconds / 2)) 100)
    wait_job "$last_job"
    record_good "$s" quiet "$f.quiet"

    # load: sessions, transfers, bursts
    start_job "$f.hold" $(bench "$s" hold "$sessions" "$transfers" /file.bin $((good_seconds + 5)))
    hold_job="$last_job"
    wait_ready "$f.hold" 300
    record load_login_s "$s" "$(value_of seconds "$(grep '^ready' "$f.hold")")"
    start_sampler "$s" "$f.load.samples"
    start_job "$f.good" $(bench "$s" good "$good_seconds" 100)
    good_job="$last_job"
    : >"$f.burst"
    for ((b = 0; b < bursts; b++)); do
        sleep 3
        timeout 120 $(bench "$s" --from 100-109 burst "$burst") >>"$f.burst" 2>&1 || true
    done
    wait_job "$good_job"
    record_good "$s" load "$f.good"
    wait_job "$hold_job"
    stop_sampler
    record_peak "$s" load "$f.load.samples"
    out="$(grep '^mode=hold' "$f.hold" || true)"
    [ -n "$out" ] || log "$s hold: $(tail -n 3 "$f.hold")"
    record load_held "$s" "$(value_of held "$out")"
    record load_login_failed "$s" "$(value_of login_failed "$out")"
    record load_lost "$s" "$(value_of lost "$out")"
    record load_alive "$s" "$(value_of alive_at_end "$out")"
    record load_transfers "$s" "$(value_of transfers "$out")"
    record load_transfer_failed "$s" "$(value_of transfer_failed "$out")"
    record load_mb "$s" "$(value_of mbytes "$out")"
    record burst_greeted "$s" "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^greeted=/) {split($i, a, "="); t += a[2]}} END {print t + 0}' "$f.burst")"
    record burst_refused "$s" "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^refused=/) {split($i, a, "="); t += a[2]}} END {print t + 0}' "$f.burst")"
    record burst_failed "$s" "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^failed=/) {split($i, a, "="); t += a[2]}} END {print t + 0}' "$f.burst")"
    record burst_logged_in "$s" "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^logged_in=/) {split($i, a, "="); t += a[2]}} END {print t + 0}' "$f.burst")"
    record burst_max "$s" "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^session_max_ms=/) {split($i, a, "="); if (a[2] > m) m = a[2]}} END {print m + 0}' "$f.burst")"
    wait_settled "$s" $((base_fds + 16))
    sleep 1
    record_usage "$s" after_load "$(tree_usage "${pid[$s]}")"

    # hostile: silent and slowloris from one address each
    start_job "$f.silent" $(bench "$s" --from 2 --timeout 5000 silent "$silent" "$hostile_seconds")
    silent_job="$last_job"
    start_job "$f.slow" $(bench "$s" --from 3 --timeout 5000 slowloris "$slow" "$slow_interval" "$hostile_seconds")
    slow_job="$last_job"
    wait_ready "$f.silent" 60
    wait_ready "$f.slow" 60
    start_sampler "$s" "$f.hostile.samples"
    start_job "$f.good2" $(bench "$s" good "$good_seconds" 100)
    wait_job "$last_job"
    record_good "$s" hostile "$f.good2"
    wait_job "$silent_job"
    wait_job "$slow_job"
    stop_sampler
    record_peak "$s" hostile "$f.hostile.samples"
    record_peer_role "$s" silent "$f.silent"
    record_peer_role "$s" slow "$f.slow"
    wait_settled "$s" $((base_fds + 16))

    # cap: silent connections spread over ten addresses, past the total cap; the good client
    # logs in before them
    start_job "$f.good3" $(bench "$s" good $((good_seconds / 2)) 100)
    good_job="$last_job"
    sleep 1
    start_job "$f.spread" $(bench "$s" --from 20-29 --timeout 5000 silent "$spread" $((good_seconds / 2 + 2)))
    spread_job="$last_job"
    wait_ready "$f.spread" 60
    wait_job "$good_job"
    record_good "$s" cap "$f.good3"
    wait_job "$spread_job"
    record_peer_role "$s" spread "$f.spread"
    wait_settled "$s" $((base_fds + 16))
    sleep 1
    record_usage "$s" after "$(tree_usage "${pid[$s]}")"
}

print_table() {
    local peers=("${servers[@]:1}") name
    echo "Hostile load benchmark $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, kernel $(uname -r), load average before: $load_before"
    echo "Medians of $runs run(s). ours: tarvik-serverd (Release, log file off, Timeout $timeout_min min, default caps of logins in waiting)."
    [ "${#peers[@]}" = 0 ] || printf 'vsftpd %s: max_clients=0, max_per_ip=0, idle_session_timeout=%s%s.\n' \
        "$(peer_version)" $((timeout_min * 60)) \
        "$([ "${PEER_ISOLATE:-0}" = 1 ] && echo ', isolate=YES' || echo ', isolate=NO, isolate_network=NO')"
    echo
    printf '| %-58s | %12s' "measure" "ours"
    for name in "${peers[@]}"; do printf ' | %12s | %9s' "$name" "ours/peer"; done
    printf ' |\n|%s|%s' "$(printf -- '-%.0s' {1..60})" "$(printf -- '-%.0s' {1..14})"
    for name in "${peers[@]}"; do printf '|%s|%s' "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..11})"; done
    printf '|\n'
    row() { # label metric [ratio: 1 = print ours/peer]
        local o p
        o="$(median_or_all "$2" ours)"
        printf '| %-58s | %12s' "$1" "$o"
        for name in "${peers[@]}"; do
            p="$(median_or_all "$2" "$name")"
            printf ' | %12s | %9s' "$p" \
                "$(if [ "${3:-0}" = 1 ]; then awk -v o="$o" -v p="$p" 'BEGIN {if (p + 0 == 0) print "-"; else printf "%.2f", o / p}'; else echo; fi)"
        done
        printf ' |\n'
    }
    row "RSS KiB before" before_rss 1
    row "PSS KiB before" before_pss 1
    row "descriptors before" before_fds 1
    row "good client ms p50 / p99 / max, alone" quiet_good_p50 1
    row "  p99" quiet_good_p99 1
    row "  max" quiet_good_max 1
    row "new logins ok / tried, alone" quiet_fresh
    row "load: sessions held ($sessions asked)" load_held
    row "load: seconds to log them in" load_login_s 1
    row "load: login failures / sessions lost before the end" load_lost_text
    row "load: sessions alive at the end" load_alive
    row "load: downloads of $file_mb MB done / failed" load_transfers_text
    row "load: MB downloaded" load_mb 1
    row "burst: $bursts x $burst connects: greeted / refused / failed" burst_text
    row "burst: logged in" burst_logged_in
    row "burst: slowest session ms" burst_max 1
    row "load: good client ms p50" load_good_p50 1
    row "load: good client ms p99" load_good_p99 1
    row "load: good client ms max" load_good_max 1
    row "load: good client failed commands" load_good_failed
    row "load: new logins ok / tried" load_fresh
    row "load: peak RSS KiB" load_rss 1
    row "load: peak PSS KiB" load_pss 1
    row "load: peak descriptors" load_fds 1
    row "load: peak processes / threads" load_pt_text
    row "after load: RSS KiB" after_load_rss 1
    row "after load: descriptors" after_load_fds 1
    row "silent ($silent, one address): held / refused / failed" silent_text
    row "silent: closed by the server / after s" silent_close_text
    row "slowloris ($slow, one address): held / refused / failed" slow_text
    row "slowloris: closed by the server / after s" slow_close_text
    row "hostile: good client ms p50" hostile_good_p50 1
    row "hostile: good client ms p99" hostile_good_p99 1
    row "hostile: good client ms max" hostile_good_max 1
    row "hostile: new logins ok / tried" hostile_fresh
    row "hostile: peak RSS KiB" hostile_rss 1
    row "hostile: peak PSS KiB" hostile_pss 1
    row "hostile: peak descriptors" hostile_fds 1
    row "hostile: peak processes / threads" hostile_pt_text
    row "spread silent ($spread, 10 addresses): held / refused / failed" spread_text
    row "spread: good client ms p99" cap_good_p99 1
    row "spread: good client ms max" cap_good_max 1
    row "spread: new logins ok / tried" cap_fresh
    row "after all: RSS KiB" after_rss 1
    row "after all: PSS KiB" after_pss 1
    row "after all: descriptors" after_fds 1
}

# A median when the values are numbers, else every run's value.
median_or_all() { # metric server
    local values
    values="$(all_of "$1" "$2")"
    if [ -z "$values" ]; then
        echo "-"
    elif grep -qE '^[0-9. ]+$' <<<"$values"; then
        median_of "$1" "$2"
    else
        tr ' ' ',' <<<"$values"
    fi
}

# Text rows made of several figures of one run ("a / b").
combine() {
    local s
    for s in "${servers[@]}"; do
        pair() { # metric first second
            local a b i
            read -r -a a <<<"$(all_of "$2" "$s")"
            read -r -a b <<<"$(all_of "$3" "$s")"
            for ((i = 0; i < ${#a[@]}; i++)); do
                record "$1" "$s" "${a[i]}/${b[i]:-?}"
            done
        }
        triple() { # metric first second third
            local a b c i
            read -r -a a <<<"$(all_of "$2" "$s")"
            read -r -a b <<<"$(all_of "$3" "$s")"
            read -r -a c <<<"$(all_of "$4" "$s")"
            for ((i = 0; i < ${#a[@]}; i++)); do
                record "$1" "$s" "${a[i]}/${b[i]:-?}/${c[i]:-?}"
            done
        }
        pair load_lost_text load_login_failed load_lost
        pair load_transfers_text load_transfers load_transfer_failed
        triple burst_text burst_greeted burst_refused burst_failed
        pair load_pt_text load_procs load_threads
        pair hostile_pt_text hostile_procs hostile_threads
        triple silent_text silent_held silent_refused silent_failed
        pair silent_close_text silent_closed silent_close_after
        triple slow_text slow_held slow_refused slow_failed
        pair slow_close_text slow_closed slow_close_after
        triple spread_text spread_held spread_refused spread_failed
    done
}

# ---------------------------------------------------------------- main
[ "$(id -u)" = 0 ] || die "run as root (vsftpd needs it)"
load_before="$(cut -d ' ' -f 1-3 /proc/loadavg)"
mkdir -p "$work"
build_targets tarvik-serverd login_bench hostile_bench
serverd="$build_dir/app/tarvik-serverd"
client="$build_dir/bench/login_bench" # for wait_serving
ulimit -n "$(ulimit -Hn)"
prepare_data
[ "${#servers[@]}" = 1 ] || fetch_peer
start_ours
[ "${#servers[@]}" = 1 ] || start_vsftpd
client="$build_dir/bench/hostile_bench"
for name in "${servers[@]}"; do
    log "$name: pid ${pid[$name]}, port ${port[$name]}"
done

count="${#servers[@]}"
for ((run = 0; run < runs; run++)); do
    for ((i = 0; i < count; i++)); do
        log "run $((run + 1))/$runs: ${servers[(run + i) % count]}"
        one_round "${servers[(run + i) % count]}"
    done
done
combine
print_table | tee "$work/last-results.txt"
