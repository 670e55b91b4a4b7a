#!/usr/bin/env bash
# Configures and builds vandrel: `build.sh` both builds, `build.sh emu` the
# emulated one (build/emu), `build.sh real` the sm_90a one (build/real).
# Each build copies its module into torch-ext/vandrel/. `build.sh wheel`
# builds the Python package's wheel into build/dist/ with pip instead.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
venv=$cache/venv
jobs=${VANDREL_JOBS:-$(nproc)}

case ${1:-all} in
  all) builds=(emu real) ;;
  emu | real) builds=("$1") ;;
  wheel)
    # Against the venv's torch, hence no build isolation.
    VANDREL_JOBS=$jobs exec "$venv/bin/python" -m pip wheel --no-build-isolation --no-deps -w "$here/build/dist" "$here"
    ;;
  *) echo "usage: $0 [emu|real|wheel]" >&2; exit 2 ;;
esac

generator=()
if [[ -x $venv/bin/ninja ]]; then
  generator=(-G Ninja "-DCMAKE_MAKE_PROGRAM=$venv/bin/ninja")
elif command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

for b in "${builds[@]}"; do
  dir=$here/build/$b
  emulated=OFF
  [[ $b == emu ]] && emulated=ON
  args=(-S "$here" -B "$dir" -DVANDREL_EMULATED=$emulated)
  # The generator of an existing build directory cannot change.
  [[ -f $dir/CMakeCache.txt ]] || args+=("${generator[@]}")
  echo "build: $b ($dir)"
  cmake "${args[@]}"
  cmake --build "$dir" -j "$jobs"
done
