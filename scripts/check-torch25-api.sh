#!/usr/bin/env bash
# Compiles every translation unit that includes PyTorch headers against the
# torch 2.5.1 headers instead of the pinned torch's, for both builds: the
# sources are meant to stay buildable on the 2.5 line. Downloads the 2.5.1
# wheel once (about 900 MB) into the cache; needs build/emu and build/real.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
py=$cache/venv/bin/python
new_inc=$cache/torch-2.5.1/torch/include
if [[ ! -d $new_inc ]]; then
  tmp=$(mktemp -d)
  "$py" -m pip download -q --no-deps -d "$tmp" torch==2.5.1
  mkdir -p "$cache/torch-2.5.1"
  (cd "$cache/torch-2.5.1" && unzip -q -o "$tmp"/torch-2.5.1-*.whl 'torch/include/*')
  rm -rf "$tmp"
fi
old_inc=$("$py" -c 'import torch, os; print(os.path.join(os.path.dirname(torch.__file__), "include"))')
# The host units: the operators, their setup and the registration (every
# source that includes PyTorch headers).
host_units='vandrel_api[a-z0-9_]*\.(cu|cpp)|[a-z0-9_]+_setup\.cpp|torch_binding\.cpp'
status=0
for build in emu real; do
  dir=$here/build/$build
  [[ -f $dir/build.ninja ]] || { echo "check-torch25-api: $dir not built" >&2; exit 1; }
  while read -r cmd; do
    src=$(grep -oE "[^ ]+/($host_units)" <<<"$cmd" | tail -1)
    # Same command, other headers, object thrown away; the compiler cache is
    # bypassed so that the check really compiles.
    cmd=${cmd//$old_inc/$new_inc}
    cmd=$(sed -E -e 's#.*ccache ##' -e 's# -o [^ ]+# -o /dev/null#' -e 's#-MD -MT [^ ]+ -MF [^ ]+##' <<<"$cmd")
    if (cd "$dir" && eval "$cmd") >/dev/null 2>"$dir/torch25-check.log"; then
      echo "check-torch25-api: $build $(basename "$src"): ok"
    else
      echo "check-torch25-api: $build $(basename "$src"): FAILED (see $dir/torch25-check.log)" >&2
      status=1
    fi
  done < <(cd "$dir" && ninja -t commands | grep -E "/($host_units)( |$)" | grep -v '^:')
done
exit $status
