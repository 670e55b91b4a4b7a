#!/usr/bin/env bash
# The sanitizer configurations of the emulated build and the suites under
# them (what CI runs after run-tests.sh):
#   memcheck  build/asan: AddressSanitizer + UndefinedBehaviorSanitizer.
#             emudev's and the kernels' GoogleTests, and the demonstrations
#             that a bad block-table entry, key length, query row or
#             schedule is reported with the access and its source line;
#             then the Python decode tables, the sanitizer runtime preloaded
#             into the (uninstrumented) interpreter.
#   racecheck build/tsan: ThreadSanitizer, every GPU thread a sanitizer
#             fiber ordered only by emudev's barriers, shuffles and waits.
#             The kernels' GoogleTests and the demonstration that removing
#             any one barrier of the attention or combine kernel is reported.
#   accuracy  the kernel GoogleTests with EMUDEV_ACCURACY=hardware (the
#             emulator's model of the hardware's approximate instructions),
#             skipped with a note while the emulator does not know it.
# Exits non-zero on any report or failing test. `sanitize.sh memcheck` (or
# racecheck, accuracy) runs one stage.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
venv=$cache/venv
jobs=${VANDREL_JOBS:-$(nproc)}

case ${1:-all} in
  all) stages=(memcheck racecheck accuracy) ;;
  memcheck | racecheck | accuracy) stages=("$1") ;;
  *) echo "usage: $0 [memcheck|racecheck|accuracy]" >&2; exit 2 ;;
esac

bash "$here/scripts/setup.sh" || exit 1

generator=()
if [[ -x $venv/bin/ninja ]]; then
  generator=(-G Ninja "-DCMAKE_MAKE_PROGRAM=$venv/bin/ninja")
elif command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

kernel_tests=(test_metadata_kernel test_softmax test_combine_kernel test_attention_kernel test_attention_fp8_kernel
              test_attention_sparse_kernel test_gather_plan test_cache_writer_kernel)
# Python suites of the operators run under the memory check.
python_tables=(tests/test_decode_step.py tests/test_decode_fp8.py tests/test_decode_errors.py tests/test_metadata.py tests/test_records.py
              tests/test_decode_sparse.py tests/test_metadata_sparse.py tests/test_cache_writer.py)

# build <dir> <sanitizer> <targets...>
build() {
  local dir=$here/build/$1 san=$2
  shift 2
  local args=(-S "$here" -B "$dir" -DVANDREL_EMULATED=ON "-DVANDREL_SANITIZER=$san")
  [[ -f $dir/CMakeCache.txt ]] || args+=("${generator[@]}")
  echo "sanitize: building $dir ($san)"
  cmake "${args[@]}" >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target "$@"
}

status=0
summary=()
package=$here/torch-ext/vandrel
module=_vandrel_emu.abi3.so
saved_module=""
# The memory-check module stands in for the plain one in torch-ext/vandrel
# (where the suites import it from) only while its suites run.
restore_module() {
  [[ -n $saved_module ]] || return 0
  if [[ -s $saved_module ]]; then cp "$saved_module" "$package/$module"; else rm -f "$package/$module"; fi
  rm -f "$saved_module"
  saved_module=""
}
trap restore_module EXIT
trap 'restore_module; exit 130' INT TERM
# run <label> <command...>: from the build directory, like ctest (source
# paths in reports are relative to it).
run() {
  local label=$1
  shift
  echo "sanitize: $label: $*"
  if "$@"; then
    summary+=("passed   $label")
  else
    summary+=("FAILED   $label (exit $?)")
    status=1
  fi
}

# The Python decode tables against the memory-check module. The interpreter
# is not instrumented: the sanitizer runtimes are preloaded; leaks are not
# checked (the interpreter keeps its allocations to the end).
python_memcheck() {
  saved_module=$(mktemp)
  [[ -f $package/$module ]] && cp "$package/$module" "$saved_module"
  # Linking the module copies it into torch-ext/vandrel.
  if ! cmake --build "$here/build/asan" -j "$jobs" --target vandrel_emu; then
    summary+=("FAILED   memcheck python: build"); status=1; restore_module; return
  fi
  cp "$here/build/asan/$module" "$package/$module"
  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  echo "sanitize: memcheck python: pytest ${python_tables[*]}"
  if (cd "$here" && LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$here/torch-ext" \
      "$venv/bin/python" -m pytest -q -p no:cacheprovider "${python_tables[@]}"); then
    summary+=("passed   memcheck python")
  else
    summary+=("FAILED   memcheck python (exit $?)")
    status=1
  fi
  restore_module
}

for stage in "${stages[@]}"; do
  case $stage in
    memcheck)
      if ! build asan address emudev_tests "${kernel_tests[@]}" test_memcheck; then
        summary+=("FAILED   memcheck: build"); status=1; continue
      fi
      cd "$here/build/asan" || exit 1
      # A fiber's stack overflow is ASan's own report here (and exit
      # status 1, not the SIGSEGV that test expects); its message is checked
      # in the plain build.
      export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
      export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$here/scripts/ubsan.supp}
      run "memcheck emudev_tests" ./emudev/emudev_tests --gtest_brief=1 \
        --gtest_filter=-FailuresDeathTest.StackOverflowIsNamedBeforeTheCrash
      for t in "${kernel_tests[@]}"; do run "memcheck $t" "./tests/cpp/$t" --gtest_brief=1; done
      run "memcheck demonstrations" ./test_memcheck --gtest_brief=1
      python_memcheck
      ;;
    racecheck)
      if ! build tsan thread "${kernel_tests[@]}" test_racecheck; then
        summary+=("FAILED   racecheck: build"); status=1; continue
      fi
      cd "$here/build/tsan" || exit 1
      # Exit status 66 at the end of a process that reported a race.
      export TSAN_OPTIONS=${TSAN_OPTIONS:-exitcode=66}
      # Not emudev's own suite: its tests share counters and tiles between
      # GPU threads without barriers on purpose (the cooperative scheduler
      # orders them), which the race check reports. The kernel tables run
      # in full.
      for t in "${kernel_tests[@]}"; do run "racecheck $t" "./tests/cpp/$t" --gtest_brief=1; done
      run "racecheck demonstrations" ./test_racecheck --gtest_brief=1
      ;;
    accuracy)
      if ! grep -rqs EMUDEV_ACCURACY "$here/emudev/src"; then
        echo "sanitize: accuracy: skipped, this emulator has no EMUDEV_ACCURACY=hardware mode yet"
        summary+=("skipped  accuracy (EMUDEV_ACCURACY=hardware unknown to the emulator)")
        continue
      fi
      if ! build asan address "${kernel_tests[@]}"; then
        summary+=("FAILED   accuracy: build"); status=1; continue
      fi
      cd "$here/build/asan" || exit 1
      for t in "${kernel_tests[@]}"; do
        run "accuracy $t" env EMUDEV_ACCURACY=hardware "./tests/cpp/$t" --gtest_brief=1
      done
      ;;
  esac
done

echo "sanitize: summary"
printf '  %s\n' "${summary[@]}"
((status == 0)) && echo "sanitize: no reports" || echo "sanitize: FAILED" >&2
exit $status
