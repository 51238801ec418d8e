#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain and under ASan/UBSan), then the
# Python tests against a freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"

for variant in release asan; do
  dir="build/cpp-$variant"
  flags=(-DVELKACQ_BUILD_TESTS=ON -DVELKACQ_BUILD_PYTHON=OFF)
  if [ "$variant" = asan ]; then
    flags+=(-DVELKACQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  else
    flags+=(-DCMAKE_BUILD_TYPE=Release)
  fi
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

# The module goes into a virtual environment of its own, not into the
# interpreter's site-packages; the interpreter's packages stay visible.
venv=build/venv
python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet ".[test]"
"$venv/bin/python" -m pytest -q tests/python
