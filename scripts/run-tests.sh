#!/usr/bin/env bash
# Everything CI runs: toolchain, both builds, the GoogleTests of emudev and
# of the kernels (ctest, build/emu), then the pytest suites.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
python=$cache/venv/bin/python
jobs=${VANDREL_JOBS:-$(nproc)}

bash "$here/scripts/setup.sh" || exit 1
bash "$here/scripts/build.sh" || exit 1

status=0
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
echo "tests: ctest (build/emu)"
ctest --test-dir "$here/build/emu" --output-on-failure -j "$jobs" 2>&1 | tee "$ctest_log"
ctest_rc=${PIPESTATUS[0]}
((ctest_rc == 0)) || status=1
ctest_ran=1
grep -q 'No tests were found' "$ctest_log" && ctest_ran=0

echo "tests: pytest"
(cd "$here" && PYTHONPATH="$here/torch-ext${PYTHONPATH:+:$PYTHONPATH}" "$python" -m pytest tests tools)
pytest_rc=$?
if ((pytest_rc == 5)); then
  # Nothing collected is fine as long as the GoogleTests covered something.
  if ((ctest_ran == 0)); then
    echo "tests: neither ctest nor pytest ran any test" >&2
    status=1
  fi
elif ((pytest_rc != 0)); then
  status=1
fi

((status == 0)) && echo "tests: all passed" || echo "tests: FAILED" >&2
exit $status
