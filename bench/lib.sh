# Shared parts of the benchmark scripts in bench/: sourced, not run.
#
# The sourcing script sets, before calling these functions:
#   root        the repository
#   build_dir   the Release build folder (build-bench/)
#   work        the script's own folder under build_dir
#   bench_name  the name used in messages
# and may define bench_cleanup_extra (called first on exit, e.g. to end client jobs).
# Servers started through start_peer (and the script's own ones) are kept in pid[NAME] and
# port[NAME]; bench_cleanup stops all of them and any processes they left behind.

declare -A pid=() port=()

log() { printf '%s\n' "$*" >&2; }
die() { log "${bench_name:-bench}: $*"; exit 1; }

# ---------------------------------------------------------------- stopping, even on failure
stop_pid() {
    local p="$1" i
    [ -n "$p" ] || return 0
    kill -TERM "$p" 2>/dev/null || return 0
    for ((i = 0; i < 50; i++)); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
}

bench_cleanup() {
    local status=$? name children
    trap - EXIT INT TERM
    if declare -F bench_cleanup_extra >/dev/null; then
        bench_cleanup_extra || true
    fi
    for name in "${!pid[@]}"; do
        # vsftpd's session processes outlive its listener; end them too.
        children="$(tree_pids "${pid[$name]}" | tail -n +2 | tr '\n' ' ')"
        stop_pid "${pid[$name]}"
        [ -z "$children" ] || kill -KILL $children 2>/dev/null || true
    done
    exit "$status"
}

# Installs the traps: every exit (normal, failure, Ctrl-C, TERM) stops the servers.
install_traps() {
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

# ---------------------------------------------------------------- processes
# The pid and all its descendants (at most 5 levels), one per line.
tree_pids() {
    local frontier="$1" all="$1" depth next
    for ((depth = 0; depth < 5; depth++)); do
        next="$(ps -o pid= --ppid "$frontier" 2>/dev/null | tr -s ' \n' ',' | sed 's/^,//;s/,$//')"
        [ -n "$next" ] || break
        all="$all,$next"
        frontier="$next"
    done
    tr ',' '\n' <<<"$all"
}

# Waits (bounded, 10 s) until the tree of the pid has at most `want` processes.
wait_tree_size() {
    local p="$1" want="$2" i
    for ((i = 0; i < 100; i++)); do
        [ "$(tree_pids "$p" | wc -l)" -le "$want" ] && return 0
        sleep 0.1
    done
    return 1
}

# CPU time in clock ticks of the process, its threads and its reaped children
# (utime + stime + cutime + cstime of /proc/PID/stat).
cpu_ticks() {
    awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"
}

# ---------------------------------------------------------------- build
# Two jobs (JOBS) and ccache when there is one: the machine is usually shared with other builds.
build_targets() { # target...
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
        export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
    fi
    if [ ! -f "$build_dir/build.ninja" ]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
    fi
    cmake --build "$build_dir" -j "${JOBS:-2}" --target "$@" >/dev/null || die "build failed"
}

# ---------------------------------------------------------------- vsftpd, unpacked not installed
# One unpacked copy for all benchmarks, in the login benchmark's folder.
peer_root="$build_dir/login-bench/vsftpd-root"
peer_debs="$build_dir/login-bench/debs"
peer_bin="$peer_root/usr/sbin/vsftpd"
peer_libs="$peer_root/usr/lib/x86_64-linux-gnu:$peer_root/lib/x86_64-linux-gnu"

# Fetches a Debian package with apt-get download (once: a .deb already in DEBS is reused) and
# unpacks it with dpkg-deb -x into ROOT. Nothing is installed, no service is registered.
fetch_package() { # name [root] [debs]
    local name="$1" into="${2:-$peer_root}" debs="${3:-$peer_debs}" deb
    mkdir -p "$debs" "$into"
    deb="$(ls -t "$debs/${name}"_*.deb 2>/dev/null | head -n 1 || true)"
    if [ -z "$deb" ]; then
        (cd "$debs" && { apt-get download "$name" >/dev/null 2>&1 ||
            { apt-get update >/dev/null 2>&1 && apt-get download "$name" >/dev/null 2>&1; }; }) ||
            die "apt-get download $name failed"
        deb="$(ls -t "$debs/${name}"_*.deb | head -n 1)"
    fi
    dpkg-deb -x "$deb" "$into"
}

# The Debian package that holds a shared library the peers need and a minimal system may lack.
library_package() { # soname
    case "$1" in
    libwrap.so.0) echo libwrap0 ;;
    libmemcached.so.11) echo libmemcached11 ;;
    libmemcachedutil.so.2) echo libmemcachedutil2 ;;
    libhashkit.so.2) echo libhashkit2 ;;
    libsodium.so.23) echo libsodium23 ;;
    libhiredis.so.0.14) echo libhiredis0.14 ;;
    libsasl2.so.2) echo libsasl2-2 ;;
    *) return 1 ;;
    esac
}

# Unpacks into ROOT the packages of the libraries the files need but this system lacks, until
# ldd (with LD_LIBRARY_PATH=LIBS) finds them all; a library of a package can need another one,
# so this goes round a few times.
fetch_missing_libraries() { # root debs libs file...
    local into="$1" debs="$2" libs="$3" turn missing soname package
    shift 3
    for ((turn = 0; turn < 5; turn++)); do
        missing="$(for f in "$@"; do LD_LIBRARY_PATH="$libs" ldd "$f" 2>/dev/null; done |
            awk '/=> not found/ {print $1}' | sort -u)"
        [ -n "$missing" ] || return 0
        for soname in $missing; do
            package="$(library_package "$soname")" ||
                die "$soname is missing and no package for it is known (see library_package)"
            log "fetching $package for $soname"
            fetch_package "$package" "$into" "$debs"
        done
    done
    die "libraries still missing: $missing"
}

# Version of the newest fetched .deb of a package.
package_version() { # name debs
    dpkg-deb -f "$(ls -t "$2/$1"_*.deb 2>/dev/null | head -n 1)" Version 2>/dev/null || echo '?'
}

fetch_peer() {
    if [ ! -x "$peer_bin" ]; then
        log "fetching vsftpd into $peer_root"
        fetch_package vsftpd
    fi
    # Libraries the package needs but this system lacks, unpacked next to it.
    fetch_missing_libraries "$peer_root" "$peer_debs" "$peer_libs" "$peer_bin"
}

peer_version() { package_version vsftpd "$peer_debs"; }

# ---------------------------------------------------------------- ports and servers
port_listening() { [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]; }

port_taken() {
    local p
    port_listening "$1" && return 0
    for p in "${port[@]}"; do
        [ "$p" = "$1" ] && return 0
    done
    return 1
}

pick_port() {
    local i p
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 12000)) # high, below the ephemeral range
        if ! port_taken "$p"; then
            echo "$p"
            return 0
        fi
    done
    die "no free port found"
}

# Waits until a full anonymous login works on the port (bounded, 5 s), or fails. Uses the
# login client in $client.
wait_serving() {
    local p="$1" process="$2" i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$process" 2>/dev/null || return 1
        if "$client" 127.0.0.1 "$p" sequential 1 >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Waits (bounded, 5 s) until something listens on the port, or fails when the process ends.
# For servers a login cannot check (TLS from the first byte).
wait_listening() { # port pid
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$2" 2>/dev/null || return 1
        port_listening "$1" && return 0
        sleep 0.1
    done
    return 1
}

# Starts our daemon in the foreground as server NAME on a free port, with a fresh program
# folder $work/NAME-home: Serverport, "Max Users" 100000, "Log Type" 2 (no log file) and the
# further settings given ("Name:value"), one account with FOLDER as its home, standard output
# to /dev/null. WAIT (wait_serving or wait_listening) checks that it serves. Needs $serverd.
start_ours_server() { # name account password folder perms wait setting...
    local name="$1" account="$2" password="$3" folder="$4" perms="$5" wait="$6"
    local home="$work/$1-home" setting
    shift 6
    port[$name]="$(pick_port)"
    rm -rf "$home"
    mkdir -p "$home"
    for setting in "Serverport:${port[$name]}" "Max Users:100000" "Log Type:2" "$@"; do
        "$serverd" --home "$home" setting "${setting%%:*}" "${setting#*:}" >/dev/null ||
            die "setting ${setting%%:*} refused"
    done
    "$serverd" --home "$home" user add "$account" "$password" >/dev/null ||
        die "user add refused"
    "$serverd" --home "$home" user dir "$account" "$folder" --perms "$perms" --home >/dev/null ||
        die "user dir refused"
    "$serverd" --home "$home" >/dev/null 2>&1 &
    pid[$name]=$!
    "$wait" "${port[$name]}" "${pid[$name]}" ||
        die "tarvik-serverd ($name) does not serve on ${port[$name]}"
}

# Starts vsftpd in the foreground on a free loopback port, anonymous only, with its own
# configuration in $work/NAME/vsftpd.conf. EXTRA: further configuration lines (a later line
# overrides an earlier one). ANON_ROOT: the anonymous root (default: an empty folder).
start_peer() { # name extra-config-lines [anon-root]
    local name="$1" extra="$2" dir="$work/$1" anon="${3:-}"
    port[$name]="$(pick_port)"
    rm -rf "$dir"
    mkdir -p "$dir/empty"
    chmod 555 "$dir/empty"
    if [ -z "$anon" ]; then
        anon="$dir/anon"
        mkdir -p "$anon"
        chmod 555 "$anon"
    fi
    # ftp_username: the anonymous session runs as this account, whose home must exist.
    cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=${port[$name]}
background=NO
anonymous_enable=YES
no_anon_password=NO
local_enable=NO
write_enable=NO
ftp_username=daemon
anon_root=$anon
secure_chroot_dir=$dir/empty
seccomp_sandbox=NO
max_clients=0
max_per_ip=0
xferlog_enable=NO
dirmessage_enable=NO
tcp_wrappers=NO
$extra
CONF
    LD_LIBRARY_PATH="$peer_libs" "$peer_bin" "$dir/vsftpd.conf" >"$dir/stdout" 2>&1 &
    pid[$name]=$!
    wait_serving "${port[$name]}" "${pid[$name]}" || {
        cat "$dir/stdout" >&2
        die "$name does not serve on ${port[$name]}"
    }
}

# ---------------------------------------------------------------- results
# Results are lines "METRIC SERVER VALUE" in $results.
record() { results+="$1 $2 $3"$'\n'; }

median_of() { # metric server
    awk -v m="$1" -v s="$2" '$1 == m && $2 == s {print $3}' <<<"$results" | sort -g |
        awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

all_of() { # metric server
    awk -v m="$1" -v s="$2" '$1 == m && $2 == s {printf "%s%s", sep, $3; sep = " "}' <<<"$results"
}

# "MIN-MAX" of a metric's values, each printed with the format.
spread_of() { # metric server format
    awk -v m="$1" -v s="$2" -v f="$3" '$1 == m && $2 == s {
        if (n == 0 || $3 < lo) lo = $3
        if (n == 0 || $3 > hi) hi = $3
        n++
    } END {if (n) printf f "-" f "\n", lo, hi}' <<<"$results"
}
