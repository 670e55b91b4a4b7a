#!/usr/bin/env bash
# The style checks of the tree: clang-format for the C++ and CUDA sources
# (.clang-format; the sources listed in .clang-format-ignore keep their hand
# formatting), ruff for the Python ones (lint rules and formatting, both
# configured in pyproject.toml). scripts/setup.sh installs both.
#   scripts/lint.sh        check only; exits non-zero on any finding
#   scripts/lint.sh --fix  also rewrite what the tools can fix, then check
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
ruff=${RUFF:-$cache/venv/bin/ruff}
clang_format=${CLANG_FORMAT:-clang-format}
fix=0
[[ ${1:-} == --fix ]] && fix=1
cd "$here" || exit 1

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "lint: needs a git checkout (it lints the tracked files)" >&2; exit 1; }
status=0
for tool in "$clang_format" "$ruff"; do
  command -v "$tool" >/dev/null || { echo "lint: $tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
# Another major version formats some constructs differently.
major=$("$clang_format" --version | grep -oE 'version [0-9]+' | grep -oE '[0-9]+')
[[ $major == 14 ]] || echo "lint: clang-format $major; the tree is formatted with Debian 12's clang-format 14" >&2

ignored=()
while read -r pattern; do
  [[ -z $pattern || $pattern == \#* ]] || ignored+=("$pattern")
done < .clang-format-ignore
sources=()
while read -r f; do
  skip=0
  for pattern in "${ignored[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $f == $pattern ]] && { skip=1; break; }
  done
  ((skip)) || sources+=("$f")
done < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cuh' '*.cpp' '*.cc' '*.cu')

echo "lint: clang-format (${#sources[@]} sources)"
((${#sources[@]})) || { echo "lint: no C++ sources found" >&2; exit 1; }
((fix)) && "$clang_format" -i "${sources[@]}"
if ! "$clang_format" --dry-run -Werror "${sources[@]}"; then
  echo "lint: clang-format found sources off .clang-format: scripts/lint.sh --fix rewrites them" >&2
  status=1
fi

echo "lint: ruff"
if ((fix)); then
  "$ruff" check --fix --quiet .
  "$ruff" format --quiet .
fi
"$ruff" check --quiet . || status=1
if ! "$ruff" format --check --quiet .; then
  echo "lint: ruff format would rewrite the files above: scripts/lint.sh --fix does" >&2
  status=1
fi

((status == 0)) && echo "lint: clean" || echo "lint: FAILED" >&2
exit $status
