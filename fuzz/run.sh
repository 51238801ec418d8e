#!/usr/bin/env bash
# Runs every fuzz target (or those named after SECONDS) for SECONDS each on a
# working copy of its seed corpus in build/fuzz/corpus/<target>. Exits
# non-zero when any target finds a crash, a timeout, a leak or an
# out-of-memory input; the input is left in build/fuzz/artifacts/<target>/.
#
# FUZZ_TIMEOUT: seconds one input may take (10); FUZZ_RSS_MB: memory limit
# (2560); FUZZ_JOBS: targets run at once (1); FUZZ_FLAGS: more libFuzzer flags.
set -uo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: fuzz/run.sh SECONDS [target ...]" >&2
    exit 2
fi
seconds=$1
shift
BUILD=${BUILD_DIR:-build/fuzz}
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    # The list fuzz/CMakeLists.txt wrote when build.sh configured the build.
    if [[ ! -f "$BUILD/fuzz/targets.txt" ]]; then
        echo "no $BUILD/fuzz/targets.txt: run fuzz/build.sh first" >&2
        exit 2
    fi
    mapfile -t targets < "$BUILD/fuzz/targets.txt"
fi

dict_of() {
    case "$1" in
        metadata) echo fuzz/dict/metadata.dict ;;
        pickle|pedestals) echo fuzz/dict/pickle.dict ;;
    esac
}

run_one() {
    local t=$1 bin="$BUILD/fuzz/fuzz_$1"
    local work="$BUILD/corpus/$t" artifacts="$BUILD/artifacts/$t/" log="$BUILD/logs/$t.log"
    if [[ ! -x "$bin" ]]; then
        echo "$t: $bin missing; run fuzz/build.sh first" >&2
        return 1
    fi
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    local extra=()
    local dict
    dict=$(dict_of "$t")
    [[ -n "$dict" ]] && extra+=("-dict=$dict")
    # shellcheck disable=SC2086
    "$bin" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb="${FUZZ_RSS_MB:-2560}" \
        -artifact_prefix="$artifacts" -print_final_stats=1 "${extra[@]}" ${FUZZ_FLAGS:-} \
        "$work" "fuzz/corpus/$t" >"$log" 2>&1
    local rc=$?
    local stats
    stats=$(grep -E "^stat::number_of_executed_units" "$log" | awk '{print $2}')
    if [[ $rc -eq 0 ]]; then
        echo "$t: ok (${stats:-?} runs)"
    else
        echo "$t: FAILED (exit $rc), see $log and $artifacts"
        grep -E "^==[0-9]+==ERROR|SUMMARY|invariant failed|ALARM|out-of-memory|leak" "$log" | head -5 | sed 's/^/    /'
    fi
    return $rc
}

jobs=${FUZZ_JOBS:-1}
mkdir -p "$BUILD/logs"
for t in "${targets[@]}"; do
    rm -f "$BUILD/logs/$t.rc"
    if [[ $jobs -le 1 ]]; then
        run_one "$t"
        echo $? >"$BUILD/logs/$t.rc"
        continue
    fi
    ( run_one "$t"; echo $? >"$BUILD/logs/$t.rc" ) &
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n; done
done
wait
failed=0
for t in "${targets[@]}"; do
    [[ "$(cat "$BUILD/logs/$t.rc" 2>/dev/null)" == 0 ]] || failed=1
done
exit $failed
