# Sanitizer configurations of the emulated build (scripts/sanitize.sh):
#   -DVANDREL_SANITIZER=address  memory check: AddressSanitizer and
#       UndefinedBehaviorSanitizer on everything (kernels, emudev, tests);
#       emudev tells the sanitizer about its fiber switches.
#   -DVANDREL_SANITIZER=thread   race check: ThreadSanitizer on the kernels
#       and the tests; emudev itself is compiled without it (its bookkeeping
#       would be reported) and instead states the GPU threads (sanitizer
#       fibers), the orderings of its barriers, shuffles and waits, and the
#       memory its copies, MMAs and matrix stores touch (EMUDEV_RACECHECK).
# Both add the demonstrations in tests/sanitize. Empty: no sanitizer.
set(VANDREL_SANITIZER "" CACHE STRING "Sanitizer of the emulated build: address, thread or empty")
set_property(CACHE VANDREL_SANITIZER PROPERTY STRINGS "" address thread)

if(VANDREL_SANITIZER)
  if(NOT VANDREL_EMULATED)
    message(FATAL_ERROR "vandrel: VANDREL_SANITIZER needs the emulated build (-DVANDREL_EMULATED=ON)")
  endif()
  if(VANDREL_SANITIZER STREQUAL "address")
    # Without the bool check: the parameter record's flags are bytes that
    # callers fill byte by byte, and a test pins that any non-zero byte
    # reads as true.
    # Signed overflow stays recoverable so that scripts/ubsan.supp can
    # suppress the one in CUTLASS's host float-to-half conversion (a third-
    # party header); UBSAN_OPTIONS=halt_on_error=1 keeps every other report
    # fatal.
    set(_vandrel_san_flags -fsanitize=address,undefined -fno-sanitize=bool -fno-sanitize-recover=undefined
                           -fsanitize-recover=signed-integer-overflow)
  elseif(VANDREL_SANITIZER STREQUAL "thread")
    set(_vandrel_san_flags -fsanitize=thread)
  else()
    message(FATAL_ERROR "vandrel: VANDREL_SANITIZER must be address, thread or empty, not '${VANDREL_SANITIZER}'")
  endif()
  # Debug information for the source lines of the reports; frame pointers
  # for the stack traces.
  add_compile_options(${_vandrel_san_flags} -g -fno-omit-frame-pointer)
  add_link_options(${_vandrel_san_flags})
  message(STATUS "vandrel: sanitizer ${VANDREL_SANITIZER}")

  function(_vandrel_sanitizer_targets)
    if(VANDREL_SANITIZER STREQUAL "thread")
      target_compile_options(emudev PRIVATE -fno-sanitize=thread)
      target_compile_definitions(emudev PRIVATE EMUDEV_RACECHECK)
      set(_demo racecheck)
    else()
      set(_demo memcheck)
    endif()
    set(_dir "${CMAKE_SOURCE_DIR}/tests/sanitize")
    add_executable(test_${_demo} "${_dir}/test_${_demo}.cpp")
    target_link_libraries(test_${_demo} PRIVATE vandrel_emu_device vandrel_common emudev GTest::gtest_main)
    target_compile_definitions(test_${_demo} PRIVATE "VANDREL_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
    add_test(NAME test_${_demo} COMMAND test_${_demo} WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
    set_tests_properties(test_${_demo} PROPERTIES TIMEOUT 1200)
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _vandrel_sanitizer_targets)
endif()
