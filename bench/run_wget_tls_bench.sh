#!/usr/bin/env bash
# Many small files over TLS: `wget -r` of FILES small files, once in plain FTP and once with TLS
# from the first byte (implicit TLS, ftps://), from tarvik-serverd and, as a reference, from
# vsftpd, all on 127.0.0.1 in the same run. Prints per server and mode the wall time, wget's own
# CPU time and (ours) the server's CPU time, medians of RUNS interleaved runs, and the ratios.
#
# Usage: bench/run_wget_tls_bench.sh            (as root with the vsftpd reference)
#   environment: RUNS (3) FILES (1000) FILE_BYTES (2048) BUILD_DIR (build-bench-wget)
#                PEERS (vsftpd; empty: ours only, which needs no root)
# Needs wget with TLS support. vsftpd is fetched with apt-get download and unpacked, never
# installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(realpath -m "${BUILD_DIR:-$root/build-bench-wget}")"
work="$build_dir/wget-tls-bench"
runs="${RUNS:-3}"
files="${FILES:-1000}"
file_bytes="${FILE_BYTES:-2048}"
peers="${PEERS-vsftpd}"

bench_name=run_wget_tls_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
install_traps

command -v wget >/dev/null || die "wget is missing"
if [ -n "$peers" ] && [ "$(id -u)" != 0 ]; then
    log "not root: vsftpd is left out (it needs root to start)"
    peers=""
fi

build_targets tarvik-serverd
serverd="$build_dir/app/tarvik-serverd"
[ -x "$serverd" ] || die "no $serverd"

# ---------------------------------------------------------------- files
data="$work/data"
if [ "$(find "$data/tree" -type f 2>/dev/null | wc -l)" != "$files" ]; then
    rm -rf "$data"
    mkdir -p "$data/tree"
    log "making $files files of $file_bytes bytes"
    head -c "$file_bytes" /dev/urandom >"$work/sample"
    for ((i = 0; i < files; i++)); do
        d="$data/tree/d$((i / 100))"
        mkdir -p "$d"
        cp "$work/sample" "$d/f$i.bin"
    done
fi

# ---------------------------------------------------------------- servers
start_ours() { # name security
    start_ours_server "$1" bench pw "$data" RLN wait_listening "Security:$2"
}

# vsftpd as anonymous on the same tree; implicit: TLS from the first byte with a self-signed
# RSA 2048 certificate (ours makes the same kind itself).
start_vsftpd() { # name implicit(YES|NO)
    if [ ! -s "$work/tls/cert.pem" ]; then
        mkdir -p "$work/tls"
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" \
            -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" >/dev/null 2>&1 ||
            die "openssl could not make a certificate"
        chmod 600 "$work/tls/key.pem"
    fi
    local tls="ssl_enable=NO"
    [ "$2" = YES ] && tls="ssl_enable=YES
implicit_ssl=YES
allow_anon_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/tls/cert.pem
rsa_private_key_file=$work/tls/key.pem"
    start_peer "$1" "$tls" "$data"
}
# A login cannot tell whether a server with TLS from the first byte serves.
wait_serving() { wait_listening "$@"; }

servers=(ours)
start_ours ours-plain 0
start_ours ours-tls 2
if [ -n "$peers" ]; then
    fetch_peer
    chmod 755 "$work" "$data"
    start_vsftpd vsftpd-plain NO
    start_vsftpd vsftpd-tls YES
    servers+=(vsftpd)
fi

# ---------------------------------------------------------------- runs
results=""
# One wget -r; records the wall time, wget's user+system CPU time and the server's CPU time
# (its own and its reaped children's). ftps:// alone means TLS from the first byte only on port
# 990; --ftps-implicit says so for any port. wget offers the control connection's session on
# every data connection by default.
fetch() { # server mode(plain|tls)
    local name="$1-$2" target="$work/fetch-$1-$2" extra=() scheme=ftp user=bench password=pw
    [ "$2" = tls ] && scheme=ftps extra=(--ftps-implicit)
    [ "$1" = vsftpd ] && user=anonymous password=x
    rm -rf "$target"
    mkdir -p "$target"
    local before after times status=0
    before="$(cpu_ticks "${pid[$name]}")"
    times="$( {
        TIMEFORMAT='%R %U %S'
        time timeout 600 wget -q -r -l inf -nH --no-check-certificate --tries=1 --timeout=10 \
            --user="$user" --password="$password" -P "$target" "${extra[@]}" \
            "$scheme://127.0.0.1:${port[$name]}/tree/" >/dev/null 2>&1
    } 2>&1)" || status=$?
    after="$(cpu_ticks "${pid[$name]}")"
    [ "$status" = 0 ] || die "wget ($name) failed"
    local got
    got="$(find "$target" -type f -name 'f*.bin' | wc -l)"
    [ "$got" = "$files" ] || die "wget ($name) fetched $got of $files files"
    read -r wall user_s system_s <<<"$times"
    record wall "$name" "$wall"
    record client_cpu "$name" "$(awk -v u="$user_s" -v s="$system_s" 'BEGIN {printf "%.2f", u + s}')"
    record server_cpu "$name" "$(awk -v t="$((after - before))" 'BEGIN {printf "%.2f", t / 100}')"
    log "run $run: $name ${wall} s"
}

for ((run = 1; run <= runs; run++)); do
    order=()
    for server in "${servers[@]}"; do
        if ((run % 2)); then order+=("$server plain" "$server tls"); else order+=("$server tls" "$server plain"); fi
    done
    for entry in "${order[@]}"; do
        # shellcheck disable=SC2086
        fetch $entry
    done
done

printf 'wget -r of %s files of %s bytes, medians of %s interleaved runs (all values in brackets)\n' \
    "$files" "$file_bytes" "$runs"
printf '%-8s %-13s %-32s %-28s %s\n' server mode "wall s" "wget CPU s" "server CPU s"
for server in "${servers[@]}"; do
    for mode in plain tls; do
        name="$server-$mode"
        label="plain FTP"
        [ "$mode" = tls ] && label="implicit TLS"
        server_cpu="$(median_of server_cpu "$name") ($(all_of server_cpu "$name"))"
        # vsftpd's session processes live in PID namespaces of their own whose time mostly
        # never reaches the listener: no server CPU for it.
        [ "$server" = vsftpd ] && server_cpu="-"
        printf '%-8s %-13s %-32s %-28s %s\n' "$server" "$label" \
            "$(median_of wall "$name") ($(all_of wall "$name"))" \
            "$(median_of client_cpu "$name") ($(all_of client_cpu "$name"))" "$server_cpu"
    done
done
for server in "${servers[@]}"; do
    awk -v t="$(median_of wall "$server-tls")" -v p="$(median_of wall "$server-plain")" \
        -v c="$(median_of client_cpu "$server-tls")" -v s="$server" 'BEGIN {
            printf "%-8s TLS / plain wall time %.2f; wget'"'"'s own CPU time with TLS / whole plain run %.2f\n", s, t / p, c / p }'
done
rm -rf "$work"/fetch-*
