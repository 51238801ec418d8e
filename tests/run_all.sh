#!/usr/bin/env bash
# Runs every test: the C++ unit tests (built with g++ plainly and under
# ASan/UBSan, and with clang), beside them the Python tests against a freshly
# installed module, then against a module built with ASan/UBSan.
#
# Warnings are errors when CI=true or VELKACQ_WERROR=ON. VELKACQ_CLANGXX names
# the clang++ to use; otherwise the first of clang++, clang++-NN (newest first)
# that has std::expected. Without one the clang build is skipped, except in CI.
# VELKACQ_PARTS picks the parts to run, of "cpp python python-asan" (all by
# default); PYTHON names the interpreter of the Python parts (python3), and
# VELKACQ_VENV their virtual environment (build/venv; build/venv-asan for
# the sanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VELKACQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
python="${PYTHON:-python3}"
venv="${VELKACQ_VENV:-build/venv}"
parts=" ${VELKACQ_PARTS:-cpp python python-asan} "

werror="${VELKACQ_WERROR:-OFF}"
if [ "${CI:-}" = true ]; then werror="${VELKACQ_WERROR:-ON}"; fi

# shellcheck source=tools/find_clang.sh
source tools/find_clang.sh

# Where ccache is installed, a source compiled with the same flags in several
# build folders (the core, in the C++ tests and in the module) compiles once.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

cpp_tests() {  # name, compiler, extra cmake flags...
  local dir="build/cpp-$1" cxx="$2"
  shift 2
  echo "== C++ tests: $dir ($cxx)"
  CXX="$cxx" cmake -S . -B "$dir" -DVELKACQ_BUILD_TESTS=ON -DVELKACQ_BUILD_PYTHON=OFF \
    -DVELKACQ_WERROR="$werror" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

cpp_part() {
  local gxx="${CXX:-g++}" clangxx
  cpp_tests release "$gxx" -DCMAKE_BUILD_TYPE=Release
  cpp_tests asan "$gxx" -DCMAKE_BUILD_TYPE=Debug -DVELKACQ_SANITIZE=ON
  if clangxx="$(find_clang)"; then
    cpp_tests clang "$clangxx" -DCMAKE_BUILD_TYPE=Release
  elif [ "${CI:-}" = true ]; then
    echo "no clang++ with std::expected found" >&2
    return 1
  else
    echo "== C++ tests with clang skipped: no clang++ with std::expected found"
  fi
}

# The module goes into a virtual environment of its own, never into the
# interpreter's site-packages; the interpreter's packages stay visible. A
# build folder of its own is kept between runs for speed (a plain `pip
# install .` builds in a temporary folder and leaves the tree untouched).
install_module() {  # venv, build folder, extra pip options...
  local into="$1" dir="$2"
  shift 2
  "$python" -m venv --system-site-packages "$into"
  "$into/bin/python" -m pip install --quiet --config-settings=cmake.define.VELKACQ_WERROR="$werror" \
    --config-settings=build-dir="$dir" "$@" ".[test]"
  "$into/bin/python" --version
}

# pytest-xdist (in the test extras) spreads the tests over the cores.
pytest_of() {  # venv, pytest options...
  local from="$1"
  shift
  "$from/bin/python" -m pytest -q -p no:cacheprovider -n "$jobs" "$@" tests/python
}

python_part() {
  echo "== Python tests"
  install_module "$venv" "build/{wheel_tag}"
  pytest_of "$venv"
}

# The same tests against a module built with ASan/UBSan. The interpreter is
# not instrumented, so the sanitizer runtimes are preloaded into it; leaks
# are not reported (the interpreter keeps objects until it exits). Tests that
# cannot run under ASan skip themselves when VELKACQ_ASAN is set.
python_asan_part() {
  local gxx="${CXX:-g++}" preload
  echo "== Python tests, module under ASan/UBSan"
  install_module "$venv-asan" "build/asan-{wheel_tag}" --config-settings=cmake.define.VELKACQ_SANITIZE=ON \
    --config-settings=cmake.build-type=Debug
  preload="$("$gxx" -print-file-name=libasan.so) $("$gxx" -print-file-name=libubsan.so)"
  VELKACQ_ASAN=1 ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 LD_PRELOAD="$preload" \
    pytest_of "$venv-asan"
}

python_parts() {
  case "$parts" in *" python "*) python_part ;; esac
  case "$parts" in *" python-asan "*) python_asan_part ;; esac
}

# The C++ part and the Python parts run side by side, each into a log of its
# own that is shown when it ends; a part that fails fails the run.
mkdir -p build/logs
lanes=()
case "$parts" in *" cpp "*) lanes+=(cpp_part) ;; esac
case "$parts" in *" python "* | *" python-asan "*) lanes+=(python_parts) ;; esac
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
pids=()
for lane in "${lanes[@]}"; do
  (
    started=$SECONDS
    "$lane"
    echo "== $lane done in $((SECONDS - started)) s"
  ) >"build/logs/$lane.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!lanes[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  cat "build/logs/${lanes[$i]}.log"
  if [ "$rc" != 0 ]; then
    echo "== ${lanes[$i]} failed (exit $rc)"
    status=1
  fi
done
trap - EXIT
exit "$status"
