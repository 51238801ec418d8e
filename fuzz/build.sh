#!/usr/bin/env bash
# Configures and builds the libFuzzer targets with clang into build/fuzz.
# CXX chooses the compiler (default: the clang tools/find_clang.sh finds); extra
# compiler flags go in VELKACQ_FUZZ_CXXFLAGS; JOBS sets the parallelism (4).
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=../tools/find_clang.sh
source tools/find_clang.sh
if [[ -z "${CXX:-}" ]]; then
    if ! CXX="$(find_clang)"; then
        echo "no clang++ with std::expected found" >&2
        exit 1
    fi
fi
BUILD=${BUILD_DIR:-build/fuzz}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_CXX_FLAGS="${VELKACQ_FUZZ_CXXFLAGS:-}" \
    -DVELKACQ_BUILD_FUZZERS=ON -DVELKACQ_BUILD_TESTS=OFF -DVELKACQ_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target fuzzers
echo "fuzzers in $BUILD/fuzz/"
