#!/usr/bin/env bash
# Runs every test: the C++ unit tests (built with g++ plainly and under
# ASan/UBSan, and with clang), then the Python tests against a freshly
# installed module, then again against a module built with ASan/UBSan.
#
# Warnings are errors when CI=true or VELKACQ_WERROR=ON. VELKACQ_CLANGXX names
# the clang++ to use; otherwise the first of clang++, clang++-NN (newest first)
# that has std::expected. Without one the clang build is skipped, except in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VELKACQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
python="${PYTHON:-python3}"

werror="${VELKACQ_WERROR:-OFF}"
if [ "${CI:-}" = true ]; then werror="${VELKACQ_WERROR:-ON}"; fi

# shellcheck source=tools/find_clang.sh
source tools/find_clang.sh

cpp_tests() {  # name, compiler, extra cmake flags...
  local dir="build/cpp-$1" cxx="$2"
  shift 2
  echo "== C++ tests: $dir ($cxx)"
  CXX="$cxx" cmake -S . -B "$dir" -DVELKACQ_BUILD_TESTS=ON -DVELKACQ_BUILD_PYTHON=OFF \
    -DVELKACQ_WERROR="$werror" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

gxx="${CXX:-g++}"
cpp_tests release "$gxx" -DCMAKE_BUILD_TYPE=Release
cpp_tests asan "$gxx" -DCMAKE_BUILD_TYPE=Debug -DVELKACQ_SANITIZE=ON
if clangxx="$(find_clang)"; then
  cpp_tests clang "$clangxx" -DCMAKE_BUILD_TYPE=Release
elif [ "${CI:-}" = true ]; then
  echo "no clang++ with std::expected found" >&2
  exit 1
else
  echo "== C++ tests with clang skipped: no clang++ with std::expected found"
fi

# The module goes into virtual environments of its own, never into the
# interpreter's site-packages; the interpreter's packages stay visible.
echo "== Python tests"
venv=build/venv
"$python" -m venv --system-site-packages "$venv"
# A build folder of its own, kept between runs for speed; a plain `pip
# install .` builds in a temporary folder and leaves the tree untouched.
"$venv/bin/python" -m pip install --quiet \
  --config-settings=cmake.define.VELKACQ_WERROR="$werror" --config-settings=build-dir="build/{wheel_tag}" ".[test]"
"$venv/bin/python" -m pytest -q tests/python

# The same tests against a module built with ASan/UBSan. The interpreter is
# not instrumented, so the sanitizer runtimes are preloaded into it; leaks
# are not reported (the interpreter keeps objects until it exits). Tests that
# cannot run under ASan skip themselves when VELKACQ_ASAN is set.
echo "== Python tests, module under ASan/UBSan"
venv=build/venv-asan
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet \
  --config-settings=cmake.define.VELKACQ_WERROR="$werror" --config-settings=cmake.define.VELKACQ_SANITIZE=ON \
  --config-settings=cmake.build-type=Debug --config-settings=build-dir="build/asan-{wheel_tag}" ".[test]"
preload="$("$gxx" -print-file-name=libasan.so) $("$gxx" -print-file-name=libubsan.so)"
VELKACQ_ASAN=1 ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 LD_PRELOAD="$preload" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
