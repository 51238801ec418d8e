#!/usr/bin/env bash
# CI entry point: builds the fuzzers and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz/build.sh
FUZZ_JOBS=${FUZZ_JOBS:-2} fuzz/run.sh "${FUZZ_SECONDS:-10}"
