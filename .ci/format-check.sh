#!/usr/bin/env bash
# Fails when a C++ file that git tracks is not laid out as the tree's .clang-format says, and
# names each such file with the command that fixes it. Every folder is checked: the tree holds
# no generated or vendored C++.
set -euo pipefail
cd "$(dirname "$0")/.."

# Run under sudo in a user's checkout, git would refuse a repository someone else owns.
mapfile -t files < <(git -c safe.directory='*' ls-files '*.cpp' '*.h')
bad=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
    echo "not formatted as .clang-format says (${#bad[@]} of ${#files[@]} files):" >&2
    for f in "${bad[@]}"; do
        echo "    clang-format -i $f" >&2
    done
    exit 1
fi
echo "all ${#files[@]} C++ files formatted as .clang-format says"
