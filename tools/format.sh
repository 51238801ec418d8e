#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format.
#   tools/format.sh           rewrite every file in place
#   tools/format.sh --check   list the files that are not formatted, exit 1 if any
# The formatter is pinned, so that it gives the same answer everywhere: the
# PyPI wheel clang-format==14.0.6, installed once into build/clang-format-venv
# (this needs python3 -m venv and PyPI). CLANG_FORMAT names another binary
# instead; other versions than 14.0.6 may break some lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

pinned=14.0.6

tool="${CLANG_FORMAT:-}"
if [ -n "$tool" ]; then
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "format.sh: CLANG_FORMAT=$tool not found" >&2
    exit 2
  fi
  if ! "$tool" --version 2>/dev/null | grep -q " version $pinned\b"; then
    echo "format.sh: note: the pinned clang-format is $pinned; this is: $("$tool" --version)" >&2
  fi
else
  # The venv is complete only once its marker is written: a broken install
  # is made again on the next run.
  venv=build/clang-format-venv
  if [ "$(cat "$venv/installed" 2>/dev/null)" != "$pinned" ]; then
    echo "format.sh: installing clang-format==$pinned from PyPI into $venv" >&2
    rm -rf "$venv"
    mkdir -p build
    if ! python3 -m venv "$venv" >&2 ||
        ! "$venv/bin/python" -m pip install --quiet "clang-format==$pinned" >&2; then
      echo "format.sh: could not install clang-format==$pinned into $venv (needs python3-venv and PyPI)" >&2
      exit 2
    fi
    echo "$pinned" >"$venv/installed"
  fi
  tool="$venv/bin/clang-format"
fi

# The fixture tables under tests/cpp/fixtures are generated: leave them as written.
roots=()
for d in src tests/cpp tests/python/probe fuzz; do
  if [ -d "$d" ]; then roots+=("$d"); fi
done
if [ "${#roots[@]}" -eq 0 ]; then
  echo "format.sh: no source folders here" >&2
  exit 2
fi
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find "${roots[@]}" \
    -path tests/cpp/fixtures -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' -o -name '*.inc' \) \
    -print0 | sort -z)
if [ "${#files[@]}" -eq 0 ]; then
  echo "format.sh: no C++ files found" >&2
  exit 2
fi

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 "$tool" -i --style=file
  exit 0
fi

# One file at a time, so that every unformatted file is named.
bad=0
for f in "${files[@]}"; do
  if ! "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    # Tell an unformatted file apart from one clang-format could not handle.
    if "$tool" --style=file "$f" >/dev/null 2>&1; then
      echo "not formatted: $f"
    else
      echo "clang-format failed on: $f" >&2
    fi
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "format.sh: run tools/format.sh to format" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
