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
  [[ -x $venv/bin/python ]] || python3 -m venv "$venv"
  "$venv/bin/pip" install -q --upgrade pip wheel setuptools
  "$venv/bin/pip" install -q -r "$here/requirements.txt"
  echo "$want" > "$stamp"
fi
mkdir -p "$cache/ccache"
