#!/usr/bin/env bash
# One decoding step of a sample batch: on the GPU when there is an sm_90a
# device, else on the emulated device. Arguments go to decode_step.py.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
python=$cache/venv/bin/python

bash "$here/scripts/setup.sh"
cd "$here"
# The arguments are read before the build: --help, and a bad argument, are
# answered at once.
VANDREL_STEP_ARGS_ONLY=1 "$python" scripts/decode_step.py "$@"
for arg in "$@"; do
  [[ $arg == -h || $arg == --help ]] && exit 0
done
bash "$here/scripts/build.sh"
PYTHONPATH="$here/torch-ext${PYTHONPATH:+:$PYTHONPATH}" exec "$python" scripts/decode_step.py "$@"
