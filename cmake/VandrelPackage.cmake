# The Python package build (pyproject.toml sets VANDREL_PACKAGE=ON).
#
# The .cu sources are CUDA in the real module and C++ in the emulated one,
# and a source file has one language per directory, so the two modules are
# built as two sub-builds of the top-level CMakeLists.txt (ExternalProject),
# each the same as a developer build without its tests. Each installs its
# module into a staging directory; this build installs what was staged into
# the package directory of the wheel, next to the Python files that the
# build backend takes from torch-ext/vandrel.
#
# Options (pip: --config-settings=cmake.define.VANDREL_BUILD_REAL=OFF, ...):
#   VANDREL_BUILD_REAL      AUTO (default): when nvcc and a CUDA torch of the
#                           same major version (12.3 or newer) are found;
#                           ON: required; OFF: never
#   VANDREL_BUILD_EMULATED  ON (default) / OFF
# Every other VANDREL_* cache variable given to this build is handed on to
# both sub-builds, so build options of the module need no change here.
# VANDREL_JOBS in the environment limits each sub-build's parallel jobs.

include(ExternalProject)

# Before this file defines any VANDREL_* variable of its own: what the
# caller set.
get_cmake_property(_vandrel_cache_vars CACHE_VARIABLES)
set(_vandrel_forwarded)
foreach(_var IN LISTS _vandrel_cache_vars)
  if(_var MATCHES "^VANDREL_" AND NOT _var MATCHES "^VANDREL_(PACKAGE|EMULATED|BUILD_REAL|BUILD_EMULATED|BUILD_TESTS|COPY_TO_SOURCE|INSTALL_DIR|PYTHON)$")
    get_property(_type CACHE ${_var} PROPERTY TYPE)
    if(_type STREQUAL "INTERNAL" OR _type STREQUAL "STATIC")
      continue()
    endif()
    list(APPEND _vandrel_forwarded "-D${_var}:${_type}=${${_var}}")
  endif()
endforeach()

set(VANDREL_BUILD_REAL AUTO CACHE STRING "Build the sm_90a module: AUTO, ON or OFF")
set_property(CACHE VANDREL_BUILD_REAL PROPERTY STRINGS AUTO ON OFF)
option(VANDREL_BUILD_EMULATED "Build the emulated module" ON)

include(VandrelPython)
include(VandrelCuda)

set(_vandrel_real OFF)
if(VANDREL_BUILD_REAL STREQUAL "AUTO")
  if(VANDREL_NVCC_USABLE)
    set(_vandrel_real ON)
  else()
    message(STATUS "vandrel: the sm_90a module is not built: ${VANDREL_NVCC_REASON}")
  endif()
elseif(VANDREL_BUILD_REAL)
  if(NOT VANDREL_NVCC_USABLE)
    message(FATAL_ERROR "vandrel: VANDREL_BUILD_REAL=ON, but ${VANDREL_NVCC_REASON}")
  endif()
  set(_vandrel_real ON)
endif()
if(NOT _vandrel_real AND NOT VANDREL_BUILD_EMULATED)
  message(FATAL_ERROR "vandrel: neither module would be built (VANDREL_BUILD_REAL, VANDREL_BUILD_EMULATED)")
endif()

# The sub-build directories sit as deep below the source tree as the
# developer builds (build/emu, build/real), so that the compiler, behind
# ccache's base-directory rewriting, sees the same relative paths: a package
# build after a developer build mostly hits the compiler cache, and failure
# reports name the sources the same way.
set(_vandrel_stage "${CMAKE_CURRENT_BINARY_DIR}/stage")
set(_vandrel_build_args)
if(DEFINED ENV{VANDREL_JOBS})
  set(_vandrel_build_args -j "$ENV{VANDREL_JOBS}")
endif()

# scikit-build-core sets CXX to the compiler Python was built with (g++)
# when the caller set none, where a developer build without CXX finds c++.
# ccache keys on the compiler's name, so every g++ object of the package
# would miss what the developer builds put in the cache. When CXX names the
# same compiler file as the one CMake finds without it, the sub-builds are
# configured without CXX, as a developer build is; any other CXX stays.
set(_vandrel_configure_cmake "${CMAKE_COMMAND}")
if(NOT "$ENV{CXX}" STREQUAL "")
  separate_arguments(_vandrel_env_cxx UNIX_COMMAND "$ENV{CXX}")
  list(LENGTH _vandrel_env_cxx _vandrel_words)
  if(_vandrel_words EQUAL 1)
    find_program(_vandrel_env_cxx_path NAMES "${_vandrel_env_cxx}" NO_CACHE)
    # The names CMake tries when CXX is not set, in its order.
    find_program(_vandrel_default_cxx NAMES CC c++ g++ aCC cl bcc xlC icpx icx clang++ NO_CACHE)
    if(_vandrel_env_cxx_path AND _vandrel_default_cxx AND NOT _vandrel_env_cxx_path STREQUAL _vandrel_default_cxx)
      file(REAL_PATH "${_vandrel_env_cxx_path}" _vandrel_env_cxx_real)
      file(REAL_PATH "${_vandrel_default_cxx}" _vandrel_default_cxx_real)
      if(_vandrel_env_cxx_real STREQUAL _vandrel_default_cxx_real)
        set(_vandrel_configure_cmake "${CMAKE_COMMAND}" -E env --unset=CXX "${CMAKE_COMMAND}")
        message(STATUS "vandrel: the modules are compiled with ${_vandrel_default_cxx}, the compiler "
                       "CXX=$ENV{CXX} names, under the name a developer build uses")
      endif()
    endif()
  endif()
endif()

function(vandrel_sub_build name emulated)
  set(binary_dir "${CMAKE_SOURCE_DIR}/build/package-${name}")
  ExternalProject_Add(vandrel_${name}
      SOURCE_DIR "${CMAKE_SOURCE_DIR}"
      BINARY_DIR "${binary_dir}"
      PREFIX "${CMAKE_CURRENT_BINARY_DIR}/ep-${name}"
      CMAKE_GENERATOR "${CMAKE_GENERATOR}"
      CMAKE_COMMAND ${_vandrel_configure_cmake}
      CMAKE_ARGS
          "-DCMAKE_MAKE_PROGRAM:FILEPATH=${CMAKE_MAKE_PROGRAM}"
          "-DVANDREL_EMULATED:BOOL=${emulated}"
          "-DVANDREL_PYTHON:FILEPATH=${VANDREL_PYTHON}"
          -DVANDREL_BUILD_TESTS:BOOL=OFF
          -DVANDREL_COPY_TO_SOURCE:BOOL=OFF
          "-DVANDREL_INSTALL_DIR:STRING=vandrel"
          # Nobody reads the PTX of a package build; given before what the
          # caller set, which wins.
          -DVANDREL_KEEP_PTX:BOOL=OFF
          ${_vandrel_forwarded}
      BUILD_COMMAND "${CMAKE_COMMAND}" --build "${binary_dir}" ${_vandrel_build_args}
      INSTALL_COMMAND "${CMAKE_COMMAND}" --install "${binary_dir}" --prefix "${_vandrel_stage}"
      # The sources are this tree: always ask the sub-build what is out of
      # date (it is quick when nothing is).
      BUILD_ALWAYS TRUE
      # One sub-build at a time, each with its own parallel jobs, and with
      # the compiler's output as it comes.
      USES_TERMINAL_CONFIGURE TRUE
      USES_TERMINAL_BUILD TRUE
      USES_TERMINAL_INSTALL TRUE)
endfunction()

file(REMOVE_RECURSE "${_vandrel_stage}")
# What the modules were built against, for the package's load errors.
file(WRITE "${_vandrel_stage}/vandrel/_build_info.py"
     "# Written by the package build.\ntorch_version = \"${VANDREL_TORCH_VERSION}\"\n")
set(_vandrel_modules)
if(VANDREL_BUILD_EMULATED)
  vandrel_sub_build(emu ON)
  list(APPEND _vandrel_modules emulated)
endif()
if(_vandrel_real)
  vandrel_sub_build(real OFF)
  list(APPEND _vandrel_modules "sm_90a (nvcc ${VANDREL_NVCC_VERSION})")
endif()
list(JOIN _vandrel_modules " and " _vandrel_modules)
message(STATUS "vandrel: package with the ${_vandrel_modules} module(s)")

install(DIRECTORY "${_vandrel_stage}/vandrel/" DESTINATION vandrel USE_SOURCE_PERMISSIONS)
