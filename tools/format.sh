#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format.
#   tools/format.sh           rewrite every file in place
#   tools/format.sh --check   list the files that are not formatted, exit 1 if any
# The style is tuned for Debian 12's clang-format 14 (apt install clang-format);
# other versions may break some lines differently. CLANG_FORMAT picks the binary.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

tool="${CLANG_FORMAT:-}"
if [ -z "$tool" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then tool="$candidate"; break; fi
  done
fi
if [ -z "$tool" ] || ! command -v "$tool" >/dev/null 2>&1; then
  echo "format.sh: clang-format not found (apt install clang-format, or set CLANG_FORMAT)" >&2
  exit 2
fi
version="$("$tool" --version)"
case "$version" in
  *" version 14."*) ;;
  *) echo "format.sh: note: the style is tuned for clang-format 14; this is: $version" >&2 ;;
esac

# The fixture tables under tests/cpp/fixtures are generated: leave them as written.
roots=()
for d in src tests/cpp fuzz; do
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
