#!/usr/bin/env bash
# The sanitizer configurations of the emulated build and the suites under
# them (what CI runs after run-tests.sh):
#   memcheck  build/asan: AddressSanitizer + UndefinedBehaviorSanitizer.
#             emudev's and the kernels' GoogleTests, and the demonstrations
#             that a bad block-table entry, key length, query row or
#             schedule is reported with the access and its source line;
#             then the Python decode tables, the sanitizer runtime preloaded
#             into the (uninstrumented) interpreter, importing the package
#             from build/asan/python (torch-ext/vandrel is left alone, so
#             the tree stays usable while this runs).
#   racecheck build/tsan: ThreadSanitizer, every GPU thread a sanitizer
#             fiber ordered only by emudev's barriers, shuffles and waits.
#             The kernels' GoogleTests, each case under its default thread
#             schedule only (see schedule_twins), and the demonstration that
#             removing any one barrier of the attention or combine kernel is
#             reported.
#   accuracy  the kernel GoogleTests with EMUDEV_ACCURACY=hardware (the
#             emulator's model of the hardware's approximate instructions)
#             under the memory check, skipped with a note while the emulator
#             does not know it. Only when asked for (`sanitize.sh accuracy`):
#             ctest already runs every kernel table that uses an approximate
#             instruction or an MMA in that mode (build/emu), the memory
#             check runs the same tables in the exact mode, and what the
#             mode changes is arithmetic, not which addresses a kernel
#             touches (emudev's own suite covers its hardware-mode MMA and
#             approximate functions under the memory check).
# Exits non-zero on any report or failing test. `sanitize.sh memcheck` (or
# racecheck, accuracy) runs one stage; `all` (the default) the first two.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANDREL_CACHE:-$HOME/.cache/vandrel}
venv=$cache/venv
jobs=${VANDREL_JOBS:-$(nproc)}

case ${1:-all} in
  all) stages=(memcheck racecheck) ;;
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
              test_attention_block_scaled_kernel
              test_attention_sparse_kernel test_gather_plan test_cache_writer_kernel test_attention_sink_kernel
              test_attention_varlen_kernel)
# Python suites of the operators run under the memory check.
python_tables=(tests/test_decode_step.py tests/test_decode_fp8.py tests/test_decode_errors.py tests/test_metadata.py tests/test_records.py
              tests/test_decode_sparse.py tests/test_decode_sparse_varlen.py tests/test_metadata_sparse.py tests/test_cache_writer.py
              tests/test_decode_sinks.py tests/test_decode_varlen.py tests/test_decode_pages.py)

# build <dir> <sanitizer> <targets...>
build() {
  local dir=$here/build/$1 san=$2
  shift 2
  # The sanitizer modules stay in their build directories: torch-ext/vandrel
  # keeps the plain build's module.
  local args=(-S "$here" -B "$dir" -DVANDREL_EMULATED=ON "-DVANDREL_SANITIZER=$san" -DVANDREL_COPY_TO_SOURCE=OFF)
  [[ -f $dir/CMakeCache.txt ]] || args+=("${generator[@]}")
  echo "sanitize: building $dir ($san)"
  cmake "${args[@]}" >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target "$@"
}

status=0
summary=()
package=$here/torch-ext/vandrel
module=_vandrel_emu.abi3.so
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

# progress <label> <gtest binary> [args...]: runs a GoogleTest binary with a
# progress line at most every 30 s (tests done of the total) instead of
# silence; failures, test output and the final verdict pass through, the
# per-test start and success lines do not. Returns the binary's status.
progress() {
  local label=$1
  shift
  local total
  total=$("$@" --gtest_list_tests 2>/dev/null | grep -c '^  ')
  "$@" --gtest_brief=0 | {
    local done=0 last=$SECONDS start=$SECONDS line
    while IFS= read -r line; do
      case $line in
        "[       OK ]"*) ((done++)) ;;
        "[ RUN      ]"* | "[----------]"* | "Running main() from"* | "Note: Google Test filter"*) ;;
        *) printf '%s\n' "$line" ;;
      esac
      if ((SECONDS - last >= 30)); then
        echo "sanitize: $label: $done of $total tests passed ($((SECONDS - start)) s)"
        last=$SECONDS
      fi
    done
  }
  return "${PIPESTATUS[0]}"
}

# schedule_twins <gtest binary>: a GoogleTest filter that leaves out every case
# that is another case of the same table run under another thread schedule
# (its name is the other's plus emudev's schedule suffix: _reverse, _greedy,
# _seed<n>), or "*" when there is none. Those cases exist to let a reader
# overtake a writer, so that a missing barrier shows in the results; the race
# check reports an unordered pair of accesses whatever the interleaving, so
# under it they repeat their twin's accesses at several times the cost. A
# case with a schedule but no twin runs.
schedule_twins() {
  local twins
  twins=$(env -u GTEST_FILTER "$1" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1; next }
    /^  / { name = suite $1; seen[name] = 1; names[n++] = name }
    END {
      for (i = 0; i < n; i++) {
        base = names[i]
        sub(/(_reverse)?(_greedy)?(_seed[0-9]+)?$/, "", base)
        if (base != names[i] && base in seen) printf "%s%s", (out++ ? ":" : ""), names[i]
      }
    }')
  if [[ -n $twins ]]; then echo "-$twins"; else echo "*"; fi
}

# The Python decode tables against the memory-check module, imported from a
# package directory of its own (build/asan/python/vandrel: the sources
# linked, the module copied), so that torch-ext/vandrel keeps the plain
# module meanwhile. The interpreter is not instrumented: the sanitizer
# runtimes are preloaded; leaks are not checked (the interpreter keeps its
# allocations to the end). pytest captures what a test prints, and a report
# that ends the interpreter or a child process would be lost with it: the
# sanitizers write their reports into files instead, which are printed
# here, and any report fails the stage.
python_memcheck() {
  local asan=$here/build/asan
  if ! cmake --build "$asan" -j "$jobs" --target vandrel_emu; then
    summary+=("FAILED   memcheck python: build"); status=1; return
  fi
  local pkg=$asan/python/vandrel reports=$asan/python/reports
  rm -rf "$asan/python"
  mkdir -p "$pkg" "$reports" || { summary+=("FAILED   memcheck python: package"); status=1; return; }
  local f
  for f in "$package"/*.py "$package"/py.typed; do [[ -e $f ]] && ln -s "$f" "$pkg/"; done
  cp "$asan/$module" "$pkg/$module"
  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  echo "sanitize: memcheck python: pytest ${python_tables[*]} (package $pkg)"
  # The suites' conftest puts torch-ext first on sys.path; the package is
  # imported before it runs, so the memory-check one is the one they use.
  local pytest_with_package='import sys, vandrel, pytest
print("sanitize: memcheck python: vandrel from", vandrel.__file__, flush=True)
sys.exit(pytest.main(sys.argv[1:]))'
  local ok=1
  (cd "$here" && LD_PRELOAD="$preload" PYTHONPATH="$asan/python" \
      ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
      UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
      "$venv/bin/python" -c "$pytest_with_package" -q -p no:cacheprovider "${python_tables[@]}") || ok=0
  local found=("$reports"/*)
  if [[ -e ${found[0]} ]]; then
    echo "sanitize: memcheck python: ${#found[@]} sanitizer report(s):"
    for f in "${found[@]}"; do echo "--- $(basename "$f")"; cat "$f"; done
    ok=0
  fi
  if ((ok)); then summary+=("passed   memcheck python"); else summary+=("FAILED   memcheck python"); status=1; fi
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
      for t in "${kernel_tests[@]}"; do run "memcheck $t" progress "memcheck $t" "./tests/cpp/$t"; done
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
      # in full but for the schedule twins (the filter goes through the
      # environment: the lists are long).
      for t in "${kernel_tests[@]}"; do
        GTEST_FILTER=$(schedule_twins "./tests/cpp/$t") || GTEST_FILTER='*'
        export GTEST_FILTER
        twins=$(tr -cd : <<<"$GTEST_FILTER" | wc -c)
        [[ $GTEST_FILTER == '*' ]] || echo "sanitize: racecheck $t: $((twins + 1)) schedule twins left out"
        run "racecheck $t" progress "racecheck $t" "./tests/cpp/$t"
      done
      unset GTEST_FILTER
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
