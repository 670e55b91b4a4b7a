#!/usr/bin/env bash
# One decoding step of a sample batch: on the GPU when there is an sm_90a
# device, else on the emulated device. Arguments go to decode_step.py.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}

bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
cd "$here"
PYTHONPATH="$here/torch-ext${PYTHONPATH:+:$PYTHONPATH}" exec "$cache/venv/bin/python" scripts/decode_step.py "$@"
