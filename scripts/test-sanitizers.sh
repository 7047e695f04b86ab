#!/usr/bin/env bash
# Builds the core and its tests with sanitizers and runs them.
#   scripts/test-sanitizers.sh            AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   scripts/test-sanitizers.sh thread     ThreadSanitizer, the engine and account tests
# The Qt console is left out: Qt's own libraries are not built with the sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-address}"
"$root/scripts/install-deps.sh"

if [ "$mode" = "thread" ]; then
    build_dir="$root/build-tsan"
    BUILD_TYPE=RelWithDebInfo "$root/scripts/build.sh" "$build_dir" -DTARVIK_SANITIZE=thread -DTARVIK_BUILD_CONSOLE=OFF
    cd "$build_dir"
    # A race report makes the reporting process exit with 66, which fails its test.
    export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1"
    ctest --output-on-failure -j"$(nproc)" --timeout 900 -R '^(Engine|Ftp|Session|Login|Daemon|UserDatabase|ServerStatistics|Controller|PreLoginLimit|LoginFailures|BurstLimit|HostileLoad|Ipv6Session|ExtendedCommands|ExtensionSwitch|ExtensionListings)'
else
    build_dir="$root/build-asan"
    BUILD_TYPE=Debug "$root/scripts/build.sh" "$build_dir" -DTARVIK_SANITIZE=address,undefined -DTARVIK_BUILD_CONSOLE=OFF
    cd "$build_dir"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ctest --output-on-failure -j"$(nproc)" --timeout 900
fi
