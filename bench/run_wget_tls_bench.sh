#!/usr/bin/env bash
# Many small files over TLS: `wget -r` of FILES small files from tarvik-serverd, once in plain
# FTP and once with TLS from the first byte (Security 2, ftps://), both on 127.0.0.1 in the
# same run. Prints both times (median of RUNS interleaved runs) and the ratio TLS / plain.
#
# Usage: bench/run_wget_tls_bench.sh
#   environment: RUNS (3) FILES (1000) FILE_BYTES (2048) BUILD_DIR (build-bench-wget)
# Needs wget with TLS support; no root, nothing is fetched or installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-bench-wget}"
work="$build_dir/wget-tls-bench"
runs="${RUNS:-3}"
files="${FILES:-1000}"
file_bytes="${FILE_BYTES:-2048}"

bench_name=run_wget_tls_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
install_traps

command -v wget >/dev/null || die "wget is missing"

if [ ! -f "$build_dir/build.ninja" ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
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
# Waits (bounded, 5 s) until the port accepts connections.
wait_listening() { # port pid
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$2" 2>/dev/null || return 1
        [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    return 1
}

start_ours() { # name security
    local name="$1" security="$2" home="$work/$1-home" setting
    port[$name]="$(pick_port)"
    rm -rf "$home"
    mkdir -p "$home"
    for setting in "Serverport:${port[$name]}" "Max Users:100000" "Log Type:2" \
        "Security:$security"; do
        "$serverd" --home "$home" setting "${setting%%:*}" "${setting#*:}" >/dev/null ||
            die "setting ${setting%%:*} refused"
    done
    "$serverd" --home "$home" user add bench pw >/dev/null || die "user add refused"
    "$serverd" --home "$home" user dir bench "$data" --perms RLN --home >/dev/null ||
        die "user dir refused"
    "$serverd" --home "$home" >/dev/null 2>&1 &
    pid[$name]=$!
    wait_listening "${port[$name]}" "${pid[$name]}" ||
        die "tarvik-serverd ($name) does not listen on ${port[$name]}"
}

start_ours plain 0
start_ours tls 2

# ---------------------------------------------------------------- runs
results=""
# ftps:// alone means TLS from the first byte only on port 990; --ftps-implicit says so for
# any port. wget offers the control connection's session on every data connection by default.
fetch() { # name scheme -> seconds
    local name="$1" scheme="$2" target="$work/fetch-$1" start end extra=()
    [ "$scheme" = ftps ] && extra=(--ftps-implicit)
    rm -rf "$target"
    mkdir -p "$target"
    start="$(date +%s.%N)"
    timeout 600 wget -q -r -l inf -nH --no-check-certificate --tries=1 --timeout=10 \
        --user=bench --password=pw -P "$target" "${extra[@]}" \
        "$scheme://127.0.0.1:${port[$name]}/tree/" ||
        die "wget ($name) failed"
    end="$(date +%s.%N)"
    local got
    got="$(find "$target" -type f -name 'f*.bin' | wc -l)"
    [ "$got" = "$files" ] || die "wget ($name) fetched $got of $files files"
    awk -v s="$start" -v e="$end" 'BEGIN {printf "%.2f", e - s}'
}

for ((run = 1; run <= runs; run++)); do
    if ((run % 2)); then order=(plain tls); else order=(tls plain); fi
    for name in "${order[@]}"; do
        scheme=ftp
        [ "$name" = tls ] && scheme=ftps
        seconds="$(fetch "$name" "$scheme")"
        log "run $run: $name $seconds s"
        record wget "$name" "$seconds"
    done
done

plain="$(median_of wget plain)"
tls="$(median_of wget tls)"
printf 'wget -r of %s files of %s bytes, median of %s runs\n' "$files" "$file_bytes" "$runs"
printf '  plain FTP          %8s s   (%s)\n' "$plain" "$(all_of wget plain)"
printf '  implicit TLS       %8s s   (%s)\n' "$tls" "$(all_of wget tls)"
awk -v t="$tls" -v p="$plain" 'BEGIN {printf "  TLS / plain        %8.2f\n", t / p}'
rm -rf "$work"/fetch-*
