#!/usr/bin/env bash
# Installs vandrel's toolchain outside the clone. Idempotent and quick when
# everything is already present; CI on a fresh clone reuses the same cache.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
venv=$cache/venv
# ccache keeps rebuilds of a fresh clone short (see cmake/VandrelCcache.cmake);
# clang-format is the C++ half of scripts/lint.sh.
apt_pkgs=(libboost-context-dev libgtest-dev libbenchmark-dev cmake g++ ccache clang-format)

missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" </dev/null
fi

stamp=$venv/.requirements.sha256
want=$(sha256sum "$here/requirements.txt" | cut -d' ' -f1)
if [[ ! -x $venv/bin/python || "$(cat "$stamp" 2>/dev/null)" != "$want" ]]; then
  echo "setup: preparing $venv"
  mkdir -p "$cache"
  [[ -x $venv/bin/python ]] || { echo "setup: creating the venv"; python3 -m venv "$venv"; }
  echo "setup: upgrading pip, wheel, setuptools"
  "$venv/bin/pip" install -q --upgrade pip wheel setuptools
  # Not quiet: on a fresh venv this fetches about 5 GB (torch and the CUDA
  # wheels), and pip's lines per package are the only sign of progress.
  echo "setup: installing requirements.txt (about 5 GB into a fresh venv, a few minutes)"
  "$venv/bin/pip" install -r "$here/requirements.txt"
  echo "setup: $venv ready"
  echo "$want" > "$stamp"
fi
mkdir -p "$cache/ccache"
