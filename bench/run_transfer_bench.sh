#!/usr/bin/env bash
# Transfer benchmark: tarvik-serverd against vsftpd, pure-ftpd and proftpd, all on 127.0.0.1, in
# one interleaved run.
#
# Servers (each in the foreground on a free high loopback port, one anonymous root for all,
# anonymous downloads and uploads allowed, TLS on request: AUTH TLS, PROT P):
#   ours        tarvik-serverd, Release build, no log file, standard output to /dev/null,
#               Security 1 (TLS on request), EnableDirCache 0
#   ours-cache  the same with EnableDirCache 1 (only for the listing row)
#   vsftpd      Debian's package defaults for everything not set (isolate=YES,
#               isolate_network=YES), ssl_enable=YES
#   pure-ftpd   anonymous only, no reverse DNS look-ups, no syslog, TLS accepted (-Y 1)
#   proftpd     proftpd-core with mod_tls (from proftpd-mod-crypto), <Anonymous> root, no
#               reverse DNS, no logs, mod_delay off, TLSEngine on with TLSRequired off
# The peers are fetched with apt-get download and unpacked with dpkg-deb -x under BUILD_DIR
# (never installed, no service registered); every peer uses the same self-signed RSA 2048
# certificate, made by this script (ours makes its own RSA 2048 key and certificate at start).
#
# Measures, RUNS rounds with the server order rotating per round, the same clients for every
# server (curl for the big transfers and the listing, bench/login_bench for the sessions):
#   - download, upload, TLS download and TLS upload of a SIZE_MB file (1 GiB), passive (PASV),
#     MB/s (10^6 bytes per second); uploads go to a folder on the same disk and are deleted after
#     every upload
#   - server CPU seconds per GiB of each of those four, from /proc/PID/stat: the growth of the
#     server's own utime+stime (all threads) plus the larger of (a) the growth of its
#     cutime+cstime once every session process has ended and been reaped and (b) the sum of the
#     utime+stime of its descendants, polled every 0.1 s during the transfer (the forking peers'
#     session processes; with vsftpd's isolate=YES their times do not reach the listener)
#   - TLS sessions per second: login over AUTH SSL/TLS, PROT P, 4 KiB download, quit; TLS_SEQ
#     sequential sessions, once with TCP_NODELAY on the client's sockets (as curl) and once
#     without (as wget or python's ssl, which wait for delayed acknowledgements a server causes)
#   - plain sessions per second: login, 4 KiB download, quit; SEQ_DL sequential and
#     PAR_CLIENTS x PAR_DL parallel
#   - LIST of a folder of 10,000 files, milliseconds per listing (two listings per round)
# and prints one table of medians with the spread (min-max) and the column "ours / best": for
# rates ours over the best peer, for costs ours over the cheapest peer (lower is better).
#
# Usage: bench/run_transfer_bench.sh
#   environment: RUNS (3) SIZE_MB (1024) TLS_SEQ (50) SEQ_DL (100) PAR_CLIENTS (8) PAR_DL (25)
#                PEERS ("vsftpd pure-ftpd proftpd") BUILD_DIR JOBS (2)
#                KEEP=1 (keep the big file and the test folders)
# Needs root (the peers bind, chroot and change user) and apt-get for fetching the peers once.
# pure-ftpd serves anonymous sessions from the home folder of the account "ftp": when there is no
# such account, the script adds a system account "ftp" (locked password, no shell) with the data
# folder as home and removes it on exit.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-bench}"
work="$build_dir/transfer-bench"
runs="${RUNS:-3}"
size_mb="${SIZE_MB:-1024}"
tls_seq="${TLS_SEQ:-50}"
seq_dl="${SEQ_DL:-100}"
par_clients="${PAR_CLIENTS:-8}"
par_dl="${PAR_DL:-25}"
keep="${KEEP:-0}"
read -r -a peers <<<"${PEERS:-vsftpd pure-ftpd proftpd}"
clk_tck="$(getconf CLK_TCK)"
big_bytes=$((size_mb * 1024 * 1024))
list_files=10000

bench_name=run_transfer_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

servers=(ours "${peers[@]}") # every row
all_servers=("${servers[@]}" ours-cache)
results=""
client_pid=""
poller_pid=""
data="$work/data"
peers_root="$work/peers" # pure-ftpd and proftpd, unpacked
peers_debs="$work/debs"
peers_libs="$peers_root/usr/lib/x86_64-linux-gnu:$peers_root/lib/x86_64-linux-gnu"
ftp_account_added=0

bench_cleanup_extra() {
    [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
    [ -z "$poller_pid" ] || kill "$poller_pid" 2>/dev/null || true
    # The servers go first (bench_cleanup stops them after this), so end pure-ftpd before its
    # account goes away.
    if [ -n "${pid[pure-ftpd]:-}" ]; then
        local children
        children="$(tree_pids "${pid[pure-ftpd]}" | tail -n +2 | tr '\n' ' ')"
        stop_pid "${pid[pure-ftpd]}"
        [ -z "$children" ] || kill -KILL $children 2>/dev/null || true
        unset 'pid[pure-ftpd]'
    fi
    if [ "$ftp_account_added" = 1 ]; then
        userdel ftp 2>/dev/null || true
    fi
    if [ "$keep" != 1 ]; then
        rm -rf "$data"
    fi
}
install_traps

has_peer() { # name
    local p
    for p in "${peers[@]}"; do [ "$p" = "$1" ] && return 0; done
    return 1
}

# The account each server's anonymous sessions write as (owner of its upload folder).
upload_owner() {
    case "$1" in
    ours) echo root ;;
    pure-ftpd) echo ftp ;;
    *) echo daemon ;;
    esac
}

# ---------------------------------------------------------------- peers, unpacked not installed
fetch_peers() {
    local p
    for p in "${peers[@]}"; do
        case "$p" in
        vsftpd | pure-ftpd | proftpd) ;;
        *) die "unknown peer $p (PEERS takes vsftpd, pure-ftpd, proftpd)" ;;
        esac
    done
    if has_peer vsftpd; then
        fetch_peer
    fi
    if has_peer pure-ftpd && [ ! -x "$peers_root/usr/sbin/pure-ftpd" ]; then
        log "fetching pure-ftpd into $peers_root"
        fetch_package pure-ftpd "$peers_root" "$peers_debs"
    fi
    if has_peer proftpd && [ ! -f "$peers_root/usr/lib/proftpd/mod_tls.so" ]; then
        # Debian bookworm splits proftpd: the daemon in proftpd-core, mod_tls in
        # proftpd-mod-crypto.
        log "fetching proftpd-core and proftpd-mod-crypto into $peers_root"
        fetch_package proftpd-core "$peers_root" "$peers_debs"
        fetch_package proftpd-mod-crypto "$peers_root" "$peers_debs"
    fi
    local files=()
    has_peer pure-ftpd && files+=("$peers_root/usr/sbin/pure-ftpd")
    has_peer proftpd && files+=("$peers_root/usr/sbin/proftpd" "$peers_root/usr/lib/proftpd/mod_tls.so")
    if [ "${#files[@]}" -gt 0 ]; then
        fetch_missing_libraries "$peers_root" "$peers_debs" "$peers_libs" "${files[@]}"
    fi
}

# pure-ftpd takes the anonymous root from the home folder of the account "ftp".
ensure_ftp_account() {
    local home
    if home="$(getent passwd ftp | cut -d: -f6)" && [ -n "$home" ]; then
        [ "$home" = "$data" ] ||
            die "the account ftp exists with home $home; pure-ftpd would serve that folder" \
                "(leave pure-ftpd out with PEERS, or give ftp the home $data)"
        return 0
    fi
    useradd --system --home-dir "$data" --no-create-home --shell /usr/sbin/nologin \
        --user-group ftp || die "could not add the account ftp"
    ftp_account_added=1
}

# ---------------------------------------------------------------- test data
# data/            anonymous root of every server (root's, not writable by the session accounts)
#   big.bin        SIZE_MB MiB of random bytes
#   small.bin      4 KiB
#   list10k/       10,000 empty files
#   up-NAME/       upload folder of each server (owned by the account its sessions write as)
make_data() {
    mkdir -p "$data"
    chmod 755 "$data"
    if [ "$(stat -c %s "$data/big.bin" 2>/dev/null || echo 0)" != "$big_bytes" ]; then
        log "writing $data/big.bin ($size_mb MiB)"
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
        chown "$(upload_owner "$name")" "$data/up-$name"
        chmod 755 "$data/up-$name"
    done
    # One self-signed certificate for every peer (ours makes its own key and certificate).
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
    start_ours_server "$1" anonymous "" "$data" RWDAMLKN wait_serving "Security:1" \
        "EnableDirCache:$2"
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

# Anonymous only (-e), IPv4 only, no reverse DNS look-ups (-H), no syslog (-f none), no client
# caps that the sessions could reach (-c, -C), listings up to 100,000 files (-L; the default
# stops at 10,000), TLS accepted but not required (-Y 1) with the shared certificate.
start_pureftpd() {
    local name=pure-ftpd dir="$work/pure-ftpd"
    port[$name]="$(pick_port)"
    rm -rf "$dir"
    mkdir -p "$dir"
    LD_LIBRARY_PATH="$peers_libs" "$peers_root/usr/sbin/pure-ftpd" \
        -S "127.0.0.1,${port[$name]}" -4 -e -H -f none -c 1000 -C 1000 -L 100000:8 \
        -Y 1 -2 "$work/tls/cert.pem,$work/tls/key.pem" >"$dir/stdout" 2>&1 &
    pid[$name]=$!
    wait_serving "${port[$name]}" "${pid[$name]}" || {
        cat "$dir/stdout" >&2
        die "$name does not serve on ${port[$name]}"
    }
}

# Standalone, in the foreground (-n), with only the settings below (no Debian configuration
# files): <Anonymous> on the data folder as the account daemon, writes allowed; no reverse DNS,
# no logs, mod_delay and the controls socket off; mod_tls loaded with TLS on request and no
# session reuse demanded on data connections. TLSCACertificateFile keeps mod_tls from loading
# the system's whole CA bundle in every session (it does not check client certificates here).
start_proftpd() {
    local name=proftpd dir="$work/proftpd"
    port[$name]="$(pick_port)"
    rm -rf "$dir"
    mkdir -p "$dir"
    cat >"$dir/proftpd.conf" <<CONF
ServerType standalone
ServerName "bench"
DefaultServer on
Port ${port[$name]}
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User daemon
Group daemon
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayEngine off
ControlsEngine off
UseReverseDNS off
WtmpLog off
UseLastlog off
TransferLog none
SystemLog none
AuthPAM off
AuthOrder mod_auth_unix.c
MaxInstances none
MaxClients none
AllowOverwrite on
RequireValidShell off
ModulePath $peers_root/usr/lib/proftpd
LoadModule mod_tls.c
TLSEngine on
TLSRequired off
TLSRSACertificateFile $work/tls/cert.pem
TLSRSACertificateKeyFile $work/tls/key.pem
TLSCACertificateFile $work/tls/cert.pem
TLSProtocol TLSv1.2 TLSv1.3
TLSOptions NoSessionReuseRequired
TLSVerifyClient off
TLSRenegotiate none
<Anonymous $data>
  User daemon
  Group daemon
  UserAlias anonymous daemon
  RequireValidShell off
  AnonRequirePassword off
  <Limit WRITE>
    AllowAll
  </Limit>
</Anonymous>
CONF
    LD_LIBRARY_PATH="$peers_libs" "$peers_root/usr/sbin/proftpd" -n -c "$dir/proftpd.conf" \
        >"$dir/stdout" 2>&1 &
    pid[$name]=$!
    wait_serving "${port[$name]}" "${pid[$name]}" || {
        cat "$dir/stdout" >&2
        die "$name does not serve on ${port[$name]}"
    }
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
# turn. This catches the session processes whose times never reach the listener's
# cutime/cstime (with vsftpd's isolate=YES a session is a PID namespace of its own, and the
# processes in it are reaped there). It misses at most the last 0.1 s of each process.
# The poll runs during every measurement, of every server, on the same cores: it starts no
# process (only shell built-ins reading /proc), and reads only processes started after the
# listener (pids above its own), so that it costs the measured server and client little.
poll_tree_cpu() { # pid file
    local listener="$1" file="$2" turn p q depth stat line sum f
    local -A last=() parent=() own=()
    # Ended between two turns, never in the middle of writing the file.
    trap 'exit 0' TERM
    # A pipe nobody writes to: reading it with a time-out sleeps without starting a process.
    local sleeper
    exec {sleeper}<> <(:)
    for ((turn = 0; turn < 3000; turn++)); do
        parent=() own=()
        for stat in /proc/[0-9]*/stat; do
            p="${stat#/proc/}"
            p="${p%/stat}"
            ((p > listener)) || continue
            { read -r line <"$stat"; } 2>/dev/null || continue
            line="${line##*) }" # after the command name: field 3 onwards
            read -r -a f <<<"$line"
            parent[$p]="${f[1]}"
            own[$p]=$((f[11] + f[12])) # fields 14 and 15
        done
        for p in "${!own[@]}"; do
            q="${parent[$p]}"
            for ((depth = 0; depth < 6 && q != listener; depth++)); do
                q="${parent[$q]:-0}"
            done
            ((q == listener)) && last[$p]="${own[$p]}"
        done
        sum=0
        for p in "${!last[@]}"; do sum=$((sum + last[$p])); done
        echo "$sum" >"$file"
        read -r -t 0.1 -u "$sleeper" _ || true
    done
}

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

curl_ftp() { # curl arguments...; passive (PASV), bounded
    run_client curl -sS --disable-epsv --max-time 240 "$@"
}

# One big transfer: metric server; the metric says what (download, upload, tls_download,
# tls_upload).
measure_big() {
    local metric="$1" server="$2" url="ftp://127.0.0.1:${port[$2]}" own0 kids0 ticks out
    local tls=()
    case "$metric" in tls_*) tls=(--ssl-reqd -k) ;; esac
    wait_tree_size "${pid[$server]}" 1 || die "$server still has session processes"
    read -r own0 kids0 < <(awk '{print $14 + $15, $16 + $17}' "/proc/${pid[$server]}/stat")
    start_poller "$server"
    case "$metric" in
    download | tls_download)
        curl_ftp "${tls[@]}" -o /dev/null -w '%{speed_download} %{size_download}' \
            "$url/big.bin" || die "$server $metric failed: $(cat "$work/client.err")"
        ;;
    upload | tls_upload)
        rm -f "$data/up-$server/up.bin"
        curl_ftp "${tls[@]}" -T "$data/big.bin" -w '%{speed_upload} %{size_upload}' \
            "$url/up-$server/up.bin" || die "$server $metric failed: $(cat "$work/client.err")"
        ;;
    esac
    out="$(cat "$work/client.out")"
    # Wait for the session processes to end and be reaped, so that their CPU time is in the
    # listener's cutime/cstime.
    wait_tree_size "${pid[$server]}" 1 || die "$server did not end its session"
    ticks="$(stop_poller "$server" "$own0" "$kids0")"
    [ "${out#* }" = "$big_bytes" ] || die "$server $metric moved ${out#* } bytes"
    case "$metric" in
    *upload)
        [ "$(stat -c %s "$data/up-$server/up.bin")" = "$big_bytes" ] ||
            die "$server $metric: the file has the wrong size"
        rm -f "$data/up-$server/up.bin"
        ;;
    esac
    record "$metric" "$server" "$(awk -v b="${out% *}" 'BEGIN {printf "%.1f", b / 1e6}')"
    record "cpu_$metric" "$server" \
        "$(awk -v t="$ticks" -v hz="$clk_tck" -v b="$big_bytes" \
            'BEGIN {printf "%.3f", t / hz * 1073741824 / b}')"
}

measure_list() { # server
    local server="$1" url="ftp://127.0.0.1:${port[$1]}/list10k/" i lines
    for i in 1 2; do
        curl_ftp -o "$work/list.out" -w '%{time_total}' "$url" ||
            die "$server LIST failed: $(cat "$work/client.err")"
        lines="$(wc -l <"$work/list.out")"
        [ "$lines" = "$list_files" ] || die "$server LIST gave $lines lines"
        record list "${server}" "$(awk -v t="$(cat "$work/client.out")" 'BEGIN {printf "%.2f", t * 1000}')"
    done
}

measure_sessions() { # metric server "client-options" mode-args...
    local metric="$1" server="$2" own0 kids0 ticks out sessions opts
    read -r -a opts <<<"--retr small.bin $3"
    shift 3
    wait_tree_size "${pid[$server]}" 1 || die "$server still has session processes"
    read -r own0 kids0 < <(awk '{print $14 + $15, $16 + $17}' "/proc/${pid[$server]}/stat")
    start_poller "$server"
    run_client "$client" "${opts[@]}" 127.0.0.1 "${port[$server]}" "$@" ||
        die "$server $metric failed: $(cat "$work/client.out" "$work/client.err")"
    out="$(cat "$work/client.out")"
    wait_tree_size "${pid[$server]}" 1 || die "$server did not end its sessions"
    ticks="$(stop_poller "$server" "$own0" "$kids0")"
    [ "$(value_of bytes_per_session "$out")" = 4096 ] || die "$server $metric: $out"
    sessions="$(value_of sessions "$out")"
    record "$metric" "$server" "$(value_of logins_per_s "$out")"
    record "cpu_$metric" "$server" \
        "$(awk -v t="$ticks" -v hz="$clk_tck" -v n="$sessions" 'BEGIN {printf "%.2f", t / hz * 1e3 / n}')"
    [ -z "$(value_of tls_resumed "$out")" ] ||
        record "${metric}_resumed" "$server" "$(value_of tls_resumed "$out")"
}

one_round() { # server
    local server="$1"
    kill -0 "${pid[$server]}" 2>/dev/null || die "$server is not running"
    if [ "$server" != ours-cache ]; then
        measure_big download "$server"
        measure_big upload "$server"
        measure_big tls_download "$server"
        measure_big tls_upload "$server"
        measure_sessions tls_sessions "$server" --tls sequential "$tls_seq"
        measure_sessions tls_sessions_nagle "$server" "--tls --nagle" sequential "$tls_seq"
        measure_sessions sessions_seq "$server" "" sequential "$seq_dl"
        measure_sessions sessions_par "$server" "" parallel "$par_clients" "$par_dl"
    fi
    measure_list "$server"
    record load any "$(cut -d ' ' -f 1 /proc/loadavg)"
}

# ---------------------------------------------------------------- table
# One cell: "median (min-max)".
cell() { # metric server format
    local m
    m="$(median_of "$1" "$2")"
    [ "$m" != nan ] || { echo "-"; return; }
    printf "$3 (%s)" "$m" "$(spread_of "$1" "$2" "$3")"
}

size_label() {
    if [ "$big_bytes" = 1073741824 ]; then echo "1 GiB"; else echo "$size_mb MiB"; fi
}

print_table() {
    local name
    echo "Transfer benchmark $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, kernel $(uname -r)"
    echo "Load average before: $load_before; after: $(cut -d ' ' -f 1-3 /proc/loadavg); 1-min after each server's round: $(all_of load any)"
    echo "Medians of $runs rounds (server order rotating), spread min-max in brackets; file $(size_label)."
    echo "ours: tarvik-serverd (Release, log file off, Security 1, EnableDirCache 0; LIST row 2: 1)"
    has_peer vsftpd && echo "vsftpd $(peer_version): Debian defaults (isolate=YES, isolate_network=YES), ssl_enable=YES"
    has_peer pure-ftpd && echo "pure-ftpd $(package_version pure-ftpd "$peers_debs"): -e -H -f none -Y 1"
    has_peer proftpd && echo "proftpd $(package_version proftpd-core "$peers_debs"): mod_tls, DelayEngine off, UseReverseDNS off, no logs"
    echo
    local seps
    printf '| %-56s ' row
    for name in "${peers[@]}" ours; do printf '| %-22s ' "$name"; done
    printf '| %-11s |\n' "ours / best"
    seps="|$(printf -- '-%.0s' {1..58})"
    for name in "${peers[@]}" ours; do seps+="|$(printf -- '-%.0s' {1..24})"; done
    echo "$seps|$(printf -- '-%.0s' {1..13})|"
    row() { # label metric rate|cost format [our-server]
        local label="$1" metric="$2" kind="$3" format="$4" ours_server="${5:-ours}" best="" v
        printf '| %-56s ' "$label"
        for name in "${peers[@]}"; do
            printf '| %-22s ' "$(cell "$metric" "$name" "$format")"
            v="$(median_of "$metric" "$name")"
            [ "$v" != nan ] || continue
            if [ -z "$best" ]; then
                best="$v"
            elif [ "$kind" = rate ]; then
                best="$(awk -v a="$best" -v b="$v" 'BEGIN {print (b > a ? b : a)}')"
            else
                best="$(awk -v a="$best" -v b="$v" 'BEGIN {print (b < a ? b : a)}')"
            fi
        done
        printf '| %-22s ' "$(cell "$metric" "$ours_server" "$format")"
        v="$(median_of "$metric" "$ours_server")"
        printf '| %-11s |\n' "$(awk -v o="$v" -v b="$best" \
            'BEGIN {if (o == "nan" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", o / b}')"
    }
    local s
    s="$(size_label)"
    row "download MB/s ($s)" download rate "%.0f"
    row "upload MB/s ($s)" upload rate "%.0f"
    row "TLS download MB/s ($s)" tls_download rate "%.0f"
    row "TLS upload MB/s ($s)" tls_upload rate "%.0f"
    row "TLS sessions/s (login, 4 KiB download, quit; $tls_seq seq.)" tls_sessions rate "%.1f"
    row "same, client with Nagle on (as wget, python's ssl)" tls_sessions_nagle rate "%.1f"
    row "sessions/s (login, 4 KiB download, quit; $seq_dl seq.)" sessions_seq rate "%.1f"
    row "sessions/s, $par_clients x $par_dl parallel" sessions_par rate "%.1f"
    row "server CPU s/GiB download (lower is better)" cpu_download cost "%.2f"
    row "server CPU s/GiB upload (lower is better)" cpu_upload cost "%.2f"
    row "server CPU s/GiB TLS download (lower is better)" cpu_tls_download cost "%.2f"
    row "server CPU s/GiB TLS upload (lower is better)" cpu_tls_upload cost "%.2f"
    row "server CPU ms per TLS session (lower is better)" cpu_tls_sessions cost "%.2f"
    row "LIST of 10,000 files, ms (lower is better)" list cost "%.1f"
    row "LIST of 10,000 files, ms, ours with dir cache" list cost "%.1f" ours-cache
    echo
    echo "Ratios: rates ours / best peer (above 1: ours is ahead); costs ours / cheapest peer"
    echo "(below 1: ours is ahead). LIST: two listings per round, curl's whole session time."
    echo "TLS data connections that resumed the control connection's session, per round:"
    for name in "${servers[@]}"; do
        printf '  %-10s %s of %s\n' "$name:" "$(all_of tls_sessions_resumed "$name")" "$tls_seq"
    done
    echo
    echo "All values:"
    local metric
    for metric in download upload tls_download tls_upload tls_sessions tls_sessions_nagle \
        sessions_seq sessions_par cpu_download cpu_upload cpu_tls_download cpu_tls_upload cpu_tls_sessions list; do
        for name in "${all_servers[@]}"; do
            [ -n "$(all_of "$metric" "$name")" ] || continue
            printf '  %-17s %-11s %s\n' "$metric" "$name:" "$(all_of "$metric" "$name")"
        done
    done
}

# ---------------------------------------------------------------- main
[ "$(id -u)" = 0 ] || die "run as root (the peers need it)"
command -v curl >/dev/null || die "curl is needed"
if ! [[ "$size_mb" =~ ^[1-9][0-9]*$ ]]; then
    die "SIZE_MB must be a whole number of MiB, 1 or more"
fi
load_before="$(cut -d ' ' -f 1-3 /proc/loadavg)"
mkdir -p "$work"
build_targets tarvik-serverd login_bench
serverd="$build_dir/app/tarvik-serverd"
client="$build_dir/bench/login_bench"
fetch_peers
has_peer pure-ftpd && ensure_ftp_account
make_data

start_ours ours 0
start_ours ours-cache 1
has_peer vsftpd && start_vsftpd
has_peer pure-ftpd && start_pureftpd
has_peer proftpd && start_proftpd
for name in "${all_servers[@]}"; do
    log "$name: pid ${pid[$name]}, port ${port[$name]}"
done

count="${#all_servers[@]}"
started=$SECONDS
for ((run = 0; run < runs; run++)); do
    for ((i = 0; i < count; i++)); do
        one_round "${all_servers[(run + i) % count]}"
    done
    log "round $((run + 1))/$runs done after $((SECONDS - started)) s (load $(cut -d ' ' -f 1 /proc/loadavg))"
done

print_table | tee "$work/last-results.txt"
