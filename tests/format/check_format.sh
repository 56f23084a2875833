#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what .clang-format makes of it,
# and names the files, so a reader never meets two layouts of the same construct.
set -euo pipefail
cd "$1"
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null ||
    find lib app tests bench -name '*.cpp' -o -name '*.hpp')
unformatted=()
for source in "${sources[@]}"; do
    [[ -f "$source" ]] || continue
    clang-format --style=file --dry-run -Werror "$source" >/dev/null 2>&1 || unformatted+=("$source")
done
if ((${#unformatted[@]})); then
    printf 'not formatted (run clang-format -i on them): %s\n' "${unformatted[@]}"
    exit 1
fi
echo "${#sources[@]} sources formatted"
