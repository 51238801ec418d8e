# Sourced by tests/run_all.sh and fuzz/build.sh: find_clang prints the first
# of $VELKACQ_CLANGXX, clang++ and clang++-NN (newest first) that compiles
# std::expected, or fails when none does.
find_clang() {
  local cxx
  # shellcheck disable=SC2046
  for cxx in ${VELKACQ_CLANGXX:-} clang++ $(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -rn | uniq); do
    command -v "$cxx" >/dev/null || continue
    if printf '#include <expected>\nint main() { std::expected<int, int> e = 1; return *e - 1; }\n' |
        "$cxx" -std=c++2b -x c++ - -o /dev/null 2>/dev/null; then
      echo "$cxx"
      return 0
    fi
  done
  return 1
}
