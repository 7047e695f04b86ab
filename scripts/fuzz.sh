#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for a bounded time on its corpus in fuzz/corpus/<target>.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 20) each
#   scripts/fuzz.sh TARGET...       only these (names without the fuzz_ prefix)
# Exits non-zero when a target crashes, leaks, times out or breaks one of its properties; the
# reproducer is left in build-fuzz/findings/. New inputs found during the run stay in
# build-fuzz/corpus/ and are not added to the repository's corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
build_dir="$root/build-fuzz"
"$root/scripts/install-deps.sh"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build_dir/build.ninja" ]; then
    # -O1 with line tables: quick to build, fast enough to run, readable stack traces.
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
        -DCMAKE_CXX_COMPILER=clang++ -DTARVIK_BUILD_FUZZERS=ON -DTARVIK_SANITIZE=address,undefined \
        -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_CONSOLE=OFF \
        "${launcher[@]}" >/dev/null
fi
cmake --build "$build_dir" --target fuzzers -- -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in "$root"/fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build_dir/findings"
failed=()
summary=()
for target in "${targets[@]}"; do
    binary="$build_dir/fuzz/fuzz_$target"
    work_corpus="$build_dir/corpus/$target"
    mkdir -p "$work_corpus"
    log="$build_dir/fuzz-$target.log"
    echo "-- $target (${seconds}s)"
    status=0
    # The work corpus comes first: new inputs go there, the repository's seeds stay as they are.
    "$binary" "$work_corpus" "$root/fuzz/corpus/$target" -max_total_time="$seconds" \
        -rss_limit_mb=2048 -timeout=10 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$build_dir/findings/$target-" >"$log" 2>&1 || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
    summary+=("$(printf '%-18s %10s runs  cov %s' "$target" "${runs:-?}" "${cov:-?}")")
    if [ "$status" -ne 0 ]; then
        failed+=("$target")
        tail -n 60 "$log"
    fi
done

echo "== Fuzzing summary =="
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
    echo "Fuzzing found faults in: ${failed[*]} (reproducers in $build_dir/findings/)"
    exit 1
fi
