#!/usr/bin/env bash
# Runs every fuzz target (or those named after SECONDS) for SECONDS each on a
# working copy of its seed corpus in build/fuzz/corpus/<target>. Exits
# non-zero when any target finds a crash, a timeout, a leak or an
# out-of-memory input; the input is left in build/fuzz/artifacts/<target>/.
#
# An input slower than FUZZ_TIMEOUT is kept as a finding and the target's run
# goes on for the rest of its time. FUZZ_TIMEOUT: seconds one input may take
# (10); FUZZ_RSS_MB: memory limit (2560); FUZZ_JOBS: targets run at once (1);
# FUZZ_FLAGS: more libFuzzer flags (a -max_len there overrides the target's).
set -uo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: fuzz/run.sh SECONDS [target ...]" >&2
    exit 2
fi
seconds=$1
shift
BUILD=${BUILD_DIR:-build/fuzz}
jobs=${FUZZ_JOBS:-1}
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    # The list fuzz/CMakeLists.txt wrote when build.sh configured the build.
    if [[ ! -f "$BUILD/fuzz/targets.txt" ]]; then
        echo "no $BUILD/fuzz/targets.txt: run fuzz/build.sh first" >&2
        exit 2
    fi
    mapfile -t targets < "$BUILD/fuzz/targets.txt"
fi

# Each target's longest input: enough for its large cases (a full-size
# fintra96 event; large pickles and gzip members), where libFuzzer would
# otherwise stop at 4096 bytes. Built events and repeated middles make the
# export and word-code targets' large cases from short inputs.
max_len_of() {
    case "$1" in
        parse_fintra96) echo 1048576 ;;
        parse_*|pickle|pedestals|gzip_member) echo 262144 ;;
        *) echo 65536 ;;
    esac
}

# Stack traces name functions and lines only through a symbolizer.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
    for s in llvm-symbolizer $(compgen -c llvm-symbolizer- | sort -t- -k3 -rn) /usr/lib/llvm-*/bin/llvm-symbolizer; do
        if command -v "$s" >/dev/null 2>&1; then
            ASAN_SYMBOLIZER_PATH=$(command -v "$s")
            export ASAN_SYMBOLIZER_PATH
            break
        fi
    done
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
    # The word-code scan starts one worker per processor; with several
    # targets at once, two are enough.
    local env=()
    if [[ $t == ecc_scan && $jobs -gt 1 && -z "${VELKACQ_NUM_THREADS:-}" ]]; then env+=(VELKACQ_NUM_THREADS=2); fi
    # A timeout ends a libFuzzer run: it is kept in $artifacts, and the run
    # starts again for the time that is left.
    local timeout_rc=75 rc=0 timeouts=0 runs=0 started=$SECONDS left=$seconds
    : >"$log"
    while :; do
        # shellcheck disable=SC2086
        env "${env[@]}" "$bin" -max_total_time="$left" -timeout="${FUZZ_TIMEOUT:-10}" -timeout_exitcode=$timeout_rc \
            -rss_limit_mb="${FUZZ_RSS_MB:-2560}" -max_len="$(max_len_of "$t")" -artifact_prefix="$artifacts" \
            -print_final_stats=1 "${extra[@]}" ${FUZZ_FLAGS:-} "$work" "fuzz/corpus/$t" >>"$log" 2>&1
        rc=$?
        local done_now
        done_now=$(grep -E "^stat::number_of_executed_units" "$log" | tail -n 1 | awk '{print $2}')
        runs=$((runs + ${done_now:-0}))
        [[ $rc -eq $timeout_rc ]] || break
        timeouts=$((timeouts + 1))
        echo "$t: an input took over ${FUZZ_TIMEOUT:-10} s (kept in $artifacts); going on"
        left=$((seconds - (SECONDS - started)))
        [[ $left -gt 0 ]] || { rc=0; break; }
    done
    if [[ $rc -eq 0 && $timeouts -eq 0 ]]; then
        echo "$t: ok ($runs runs)"
        return 0
    fi
    if [[ $rc -eq 0 ]]; then
        echo "$t: FAILED: $timeouts slow input(s) in $artifacts ($runs runs), see $log"
        return 1
    fi
    echo "$t: FAILED (exit $rc), see $log and $artifacts"
    grep -E "^==[0-9]+==ERROR|SUMMARY|invariant failed|ALARM|out-of-memory|leak" "$log" | head -5 | sed 's/^/    /'
    return $rc
}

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
