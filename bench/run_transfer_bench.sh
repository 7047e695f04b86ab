#!/usr/bin/env bash
# Transfer benchmark: tarvik-serverd against vsftpd, all on 127.0.0.1, in the same run.
#
# Servers:
#   ours        tarvik-serverd, Release build, no log file, standard output to /dev/null,
#               Security 1 (TLS on request), EnableDirCache 0
#   ours-cache  the same with EnableDirCache 1 (only for the listing rows)
#   vsftpd      vsftpd with Debian's defaults for everything not set below (isolate=YES,
#               isolate_network=YES), anonymous downloads and uploads, TLS on request with a
#               self-signed RSA 2048 certificate made by this script
#
# Measures, RUNS times interleaved (the server order rotates per run), with the same clients
# for every server (curl for the 1 GiB transfers and the listing, bench/login_bench for the
# small-file sessions):
#   - download of a 1 GiB file, passive (PASV), MB/s (10^6 bytes per second)
#   - upload of a 1 GiB file into a folder on the same disk (under BUILD_DIR), MB/s; the file
#     is deleted after every upload
#   - TLS download of the 1 GiB file (AUTH TLS, PROT P), MB/s
#   - server CPU seconds per GiB for those three, from /proc/PID/stat: the growth of the
#     server's own utime+stime (all threads) plus the larger of (a) the growth of its
#     cutime+cstime once every session process has ended and been reaped and (b) the sum of
#     the utime+stime of its descendants, polled every 0.1 s during the transfer (vsftpd's
#     session processes; their times do not all reach the listener's cutime)
#   - LIST of a folder of 10,000 files, seconds per listing (first and second listing)
#   - sessions per second of login, download of a 4 KiB file, quit: SEQ_DL sequential and
#     PAR_CLIENTS x PAR_DL parallel, with server CPU per session
# and prints a table of medians with the ratios ours/peer.
#
# Usage: bench/run_transfer_bench.sh
#   environment: RUNS (3) SEQ_DL (200) PAR_CLIENTS (8) PAR_DL (50) BUILD_DIR
#                KEEP=1 (keep the 1 GiB file and the test folders)
# Needs root (vsftpd binds, chroots and changes user) and apt-get for fetching vsftpd once; the
# package is unpacked under BUILD_DIR/login-bench/, never installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-bench}"
work="$build_dir/transfer-bench"
runs="${RUNS:-3}"
seq_dl="${SEQ_DL:-200}"
par_clients="${PAR_CLIENTS:-8}"
par_dl="${PAR_DL:-50}"
keep="${KEEP:-0}"
clk_tck="$(getconf CLK_TCK)"
big_bytes=$((1024 * 1024 * 1024))
list_files=10000

bench_name=run_transfer_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

servers=(ours vsftpd)     # every row
list_servers=(ours ours-cache vsftpd)
results=""
client_pid=""
data="$work/data"

bench_cleanup_extra() {
    [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
    [ -z "${poller_pid:-}" ] || kill "$poller_pid" 2>/dev/null || true
    if [ "$keep" != 1 ]; then
        rm -rf "$data"
    fi
}
install_traps

# ---------------------------------------------------------------- test data
# data/            anonymous root of every server (root's, not writable by the session account)
#   big.bin        1 GiB of random bytes
#   small.bin      4 KiB
#   list10k/       10,000 empty files
#   up-NAME/       upload folder of each server (writable by vsftpd's session account)
make_data() {
    mkdir -p "$data"
    chmod 755 "$data"
    if [ "$(stat -c %s "$data/big.bin" 2>/dev/null || echo 0)" != "$big_bytes" ]; then
        log "writing $data/big.bin (1 GiB)"
        head -c "$big_bytes" /dev/urandom >"$data/big.bin.part"
        mv "$data/big.bin.part" "$data/big.bin"
    fi
    head -c 4096 /dev/urandom >"$data/small.bin"
    if [ "$(find "$data/list10k" -maxdepth 1 -type f 2>/dev/null | wc -l)" != "$list_files" ]; then
        rm -rf "$data/list10k"
        mkdir -p "$data/list10k"
        (cd "$data/list10k" && seq -f 'file-%05g.txt' 1 "$list_files" | xargs touch)
    fi
    chmod 644 "$data/big.bin" "$data/small.bin"
    local name
    for name in "${servers[@]}"; do
        rm -rf "$data/up-$name"
        mkdir -p "$data/up-$name"
        chown daemon "$data/up-$name"
        chmod 755 "$data/up-$name"
    done
    # A self-signed certificate for vsftpd (ours makes its own key and certificate in memory).
    mkdir -p "$work/tls"
    if [ ! -s "$work/tls/cert.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" \
            -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" >/dev/null 2>&1 ||
            die "openssl could not make a certificate"
    fi
    chmod 600 "$work/tls/key.pem"
}

# ---------------------------------------------------------------- servers
start_ours() { # name dircache(0|1)
    local name="$1" cache="$2" home="$work/$1-home"
    port[$name]="$(pick_port)"
    rm -rf "$home"
    mkdir -p "$home"
    local setting
    for setting in "Serverport:${port[$name]}" "Max Users:100000" "Log Type:2" "Security:1" \
        "EnableDirCache:$cache"; do
        "$serverd" --home "$home" setting "${setting%%:*}" "${setting#*:}" >/dev/null ||
            die "setting ${setting%%:*} refused"
    done
    "$serverd" --home "$home" user add anonymous "" >/dev/null || die "user add refused"
    "$serverd" --home "$home" user dir anonymous "$data" --perms RWDAMLKN --home >/dev/null ||
        die "user dir refused"
    "$serverd" --home "$home" >/dev/null 2>&1 &
    pid[$name]=$!
    wait_serving "${port[$name]}" "${pid[$name]}" ||
        die "tarvik-serverd ($name) does not serve on ${port[$name]}"
}

start_vsftpd() {
    start_peer vsftpd "write_enable=YES
anon_upload_enable=YES
anon_umask=022
ssl_enable=YES
allow_anon_ssl=YES
force_local_data_ssl=NO
force_local_logins_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/tls/cert.pem
rsa_private_key_file=$work/tls/key.pem" "$data"
}

# ---------------------------------------------------------------- measurements
value_of() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# Runs a bounded client in the background (so that Ctrl-C ends the run at once); its output
# goes to $work/client.out.
run_client() {
    timeout 300 "$@" >"$work/client.out" 2>"$work/client.err" &
    client_pid=$!
    local status=0
    wait "$client_pid" || status=$?
    client_pid=""
    return "$status"
}

# Polls (every 0.1 s, at most 300 s) the own utime+stime of every descendant of the pid and
# writes their sum, each process counted with the last value seen, to the file after every
# turn. For vsftpd this catches the session processes whose times never reach the listener's
# cutime/cstime (with isolate=YES a session is a PID namespace of its own, and the processes
# in it are reaped there). It misses at most the last 0.1 s of each process.
poll_tree_cpu() { # pid file
    local listener="$1" file="$2" turn p rest sum
    local -A last=()
    for ((turn = 0; turn < 3000; turn++)); do
        for p in $(tree_pids "$listener" | tail -n +2); do
            rest="$(cat "/proc/$p/stat" 2>/dev/null)" || continue
            rest="${rest##*) }" # after the command name: field 3 onwards
            read -r -a f <<<"$rest"
            last[$p]=$((f[11] + f[12])) # fields 14 and 15
        done
        sum=0
        for p in "${!last[@]}"; do sum=$((sum + last[$p])); done
        echo "$sum" >"$file.tmp" && mv "$file.tmp" "$file"
        sleep 0.1
    done
}

poller_pid=""
start_poller() { # server
    echo 0 >"$work/poll.out"
    poll_tree_cpu "${pid[$1]}" "$work/poll.out" &
    poller_pid=$!
}

# Server CPU ticks since "OWN CHILDREN" (own = utime+stime, children = cutime+cstime of the
# listener): own growth plus the larger of the children's growth and the polled sum.
stop_poller() { # server own-before children-before
    [ -z "$poller_pid" ] || { kill "$poller_pid" 2>/dev/null; wait "$poller_pid" 2>/dev/null || true; }
    poller_pid=""
    local own children polled
    read -r own children < <(awk '{print $14 + $15, $16 + $17}' "/proc/${pid[$1]}/stat")
    polled="$(cat "$work/poll.out")"
    awk -v o=$((own - $2)) -v c=$((children - $3)) -v p="$polled" \
        'BEGIN {print o + (c > p ? c : p)}'
}

# Server CPU seconds between two tick readings.
ticks_to_s() { awk -v t="$1" -v hz="$clk_tck" 'BEGIN {printf "%.2f", t / hz}'; }

curl_ftp() { # curl arguments...; passive (PASV), bounded
    run_client curl -sS --disable-epsv --max-time 240 "$@"
}

# One 1 GiB transfer: metric server kind(download|upload|tls)
measure_big() {
    local metric="$1" server="$2" kind="$3" url="ftp://127.0.0.1:${port[$2]}" own0 kids0 ticks out
    wait_tree_size "${pid[$server]}" 1 || die "$server still has session processes"
    read -r own0 kids0 < <(awk '{print $14 + $15, $16 + $17}' "/proc/${pid[$server]}/stat")
    start_poller "$server"
    case "$kind" in
    download)
        curl_ftp -o /dev/null -w '%{speed_download} %{size_download}' "$url/big.bin" ||
            die "$server download failed: $(cat "$work/client.err")"
        ;;
    tls)
        curl_ftp --ssl-reqd -k -o /dev/null -w '%{speed_download} %{size_download}' \
            "$url/big.bin" || die "$server TLS download failed: $(cat "$work/client.err")"
        ;;
    upload)
        rm -f "$data/up-$server/up.bin"
        curl_ftp -T "$data/big.bin" -w '%{speed_upload} %{size_upload}' \
            "$url/up-$server/up.bin" || die "$server upload failed: $(cat "$work/client.err")"
        ;;
    esac
    out="$(cat "$work/client.out")"
    # Wait for vsftpd's session processes to end and be reaped, so that their CPU time is in
    # the listener's cutime/cstime.
    wait_tree_size "${pid[$server]}" 1 || die "$server did not end its session"
    ticks="$(stop_poller "$server" "$own0" "$kids0")"
    [ "${out#* }" = "$big_bytes" ] || die "$server $metric moved ${out#* } bytes"
    if [ "$kind" = upload ]; then
        [ "$(stat -c %s "$data/up-$server/up.bin")" = "$big_bytes" ] ||
            die "$server upload: the file has the wrong size"
        rm -f "$data/up-$server/up.bin"
    fi
    record "$metric" "$server" "$(awk -v b="${out% *}" 'BEGIN {printf "%.1f", b / 1e6}')"
    record "cpu_$metric" "$server" "$(ticks_to_s "$ticks")"
}

measure_list() { # server
    local server="$1" url="ftp://127.0.0.1:${port[$1]}/list10k/" i t lines
    for i in first second; do
        curl_ftp -o "$work/list.out" -w '%{time_total}' "$url" ||
            die "$server LIST failed: $(cat "$work/client.err")"
        t="$(cat "$work/client.out")"
        lines="$(wc -l <"$work/list.out")"
        [ "$lines" = "$list_files" ] || die "$server LIST gave $lines lines"
        record "list_$i" "$server" "$t"
    done
}

measure_sessions() { # metric server client-args...
    local metric="$1" server="$2" own0 kids0 ticks out sessions
    shift 2
    wait_tree_size "${pid[$server]}" 1 || die "$server still has session processes"
    read -r own0 kids0 < <(awk '{print $14 + $15, $16 + $17}' "/proc/${pid[$server]}/stat")
    start_poller "$server"
    run_client "$client" --retr small.bin 127.0.0.1 "${port[$server]}" "$@" ||
        die "$server $metric failed: $(cat "$work/client.out" "$work/client.err")"
    out="$(cat "$work/client.out")"
    wait_tree_size "${pid[$server]}" 1 || die "$server did not end its sessions"
    ticks="$(stop_poller "$server" "$own0" "$kids0")"
    [ "$(value_of bytes_per_session "$out")" = 4096 ] || die "$server $metric: $out"
    sessions="$(value_of sessions "$out")"
    record "$metric" "$server" "$(value_of logins_per_s "$out")"
    record "cpu_$metric" "$server" \
        "$(awk -v t="$ticks" -v hz="$clk_tck" -v n="$sessions" 'BEGIN {printf "%.0f", t / hz * 1e6 / n}')"
}

one_round() { # server
    local server="$1"
    kill -0 "${pid[$server]}" 2>/dev/null || die "$server is not running"
    if [ "$server" != ours-cache ]; then
        measure_big download "$server" download
        measure_big upload "$server" upload
        measure_big tls "$server" tls
        measure_sessions seq_dl "$server" sequential "$seq_dl"
        measure_sessions par_dl "$server" parallel "$par_clients" "$par_dl"
    fi
    measure_list "$server"
    record load any "$(cut -d ' ' -f 1 /proc/loadavg)"
}

print_table() {
    echo "Transfer benchmark $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, kernel $(uname -r)"
    echo "Load average before: $load_before; after: $(cut -d ' ' -f 1-3 /proc/loadavg); 1-min during runs: $(all_of load any)"
    echo "Medians of $runs interleaved runs. ours: tarvik-serverd (Release, log file off, Security 1);"
    echo "vsftpd $(peer_version): Debian defaults (isolate=YES, isolate_network=YES), ssl_enable=YES."
    echo
    printf '| %-46s | %9s | %9s | %9s |\n' measure ours vsftpd ours/peer
    printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..48})" "$(printf -- '-%.0s' {1..11})" \
        "$(printf -- '-%.0s' {1..11})" "$(printf -- '-%.0s' {1..11})"
    row() { # label metric [our-server]
        local o p
        o="$(median_of "$2" "${3:-ours}")"
        p="$(median_of "$2" vsftpd)"
        printf '| %-46s | %9s | %9s | %9s |\n' "$1" "$o" "$p" \
            "$(awk -v o="$o" -v p="$p" 'BEGIN {if (p + 0 == 0) print "-"; else printf "%.2f", o / p}')"
    }
    row "download 1 GiB, MB/s" download
    row "upload 1 GiB (disk), MB/s" upload
    row "TLS download 1 GiB, MB/s" tls
    row "LIST 10,000 files, s (cache off, 1st)" list_first
    row "LIST 10,000 files, s (cache off, 2nd)" list_second
    row "LIST 10,000 files, s (cache on, 1st)" list_first ours-cache
    row "LIST 10,000 files, s (cache on, 2nd)" list_second ours-cache
    row "login+4 KiB RETR+quit, sessions/s ($seq_dl seq.)" seq_dl
    row "same, sessions/s ($par_clients x $par_dl parallel)" par_dl
    row "server CPU s per GiB, download" cpu_download
    row "server CPU s per GiB, upload" cpu_upload
    row "server CPU s per GiB, TLS download" cpu_tls
    row "server CPU us per session, sequential" cpu_seq_dl
    row "server CPU us per session, parallel" cpu_par_dl
    echo
    echo "All runs:"
    local metric name
    for metric in download upload tls list_first list_second seq_dl par_dl cpu_download cpu_upload cpu_tls; do
        for name in "${list_servers[@]}"; do
            [ -n "$(all_of "$metric" "$name")" ] || continue
            printf '  %-13s %-11s %s\n' "$metric" "$name:" "$(all_of "$metric" "$name")"
        done
    done
}

# ---------------------------------------------------------------- main
[ "$(id -u)" = 0 ] || die "run as root (vsftpd needs it)"
command -v curl >/dev/null || die "curl is needed"
load_before="$(cut -d ' ' -f 1-3 /proc/loadavg)"
mkdir -p "$work"
build_targets tarvik-serverd login_bench
serverd="$build_dir/app/tarvik-serverd"
client="$build_dir/bench/login_bench"
fetch_peer
make_data

start_ours ours 0
start_ours ours-cache 1
start_vsftpd
for name in "${list_servers[@]}"; do
    log "$name: pid ${pid[$name]}, port ${port[$name]}"
done

count="${#list_servers[@]}"
for ((run = 0; run < runs; run++)); do
    for ((i = 0; i < count; i++)); do
        one_round "${list_servers[(run + i) % count]}"
    done
    log "run $((run + 1))/$runs done (load $(cut -d ' ' -f 1 /proc/loadavg))"
done

print_table | tee "$work/last-results.txt"
