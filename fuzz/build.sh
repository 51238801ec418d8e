#!/usr/bin/env bash
# Configures and builds the libFuzzer targets with clang into build/fuzz.
# CXX/CC choose the compiler (default: the newest clang++ found); extra
# compiler flags go in VELKACQ_FUZZ_CXXFLAGS; JOBS sets the parallelism (4).
set -euo pipefail
cd "$(dirname "$0")/.."

pick_clang() {
    local v
    for v in 19 18 17 16 15 14; do
        if command -v "clang++-$v" >/dev/null; then echo "$v"; return; fi
    done
    echo ""
}

if [[ -z "${CXX:-}" ]]; then
    v=$(pick_clang)
    if [[ -n "$v" ]]; then
        CXX="clang++-$v"
        CC="clang-$v"
    else
        CXX=clang++
        CC=clang
    fi
fi
CC=${CC:-clang}
BUILD=${BUILD_DIR:-build/fuzz}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_CXX_FLAGS="${VELKACQ_FUZZ_CXXFLAGS:-}" \
    -DVELKACQ_BUILD_FUZZERS=ON -DVELKACQ_BUILD_TESTS=OFF -DVELKACQ_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target fuzzers
echo "fuzzers in $BUILD/fuzz/"
