# ccache in front of g++ and nvcc. The cache lives outside the clone and the
# base directory is the source tree, so a fresh clone elsewhere hits the
# cache that an earlier clone filled (the build directories sit inside the
# tree, so the rewritten relative paths are the same in every clone).

option(VANDREL_CCACHE "Use ccache as compiler launcher" ON)
set(VANDREL_CCACHE_DIR "${VANDREL_CACHE_ROOT}/ccache" CACHE PATH "ccache directory")
find_program(VANDREL_CCACHE_PROGRAM ccache)
if(VANDREL_CCACHE AND VANDREL_CCACHE_PROGRAM)
  set(_launcher "${CMAKE_COMMAND}" -E env "CCACHE_DIR=${VANDREL_CCACHE_DIR}" "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
                "CCACHE_NOHASHDIR=1" "${VANDREL_CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${_launcher})
  message(STATUS "vandrel: ccache ${VANDREL_CCACHE_PROGRAM}, cache ${VANDREL_CCACHE_DIR}")
elseif(VANDREL_CCACHE)
  message(STATUS "vandrel: ccache not found, compiling without it")
endif()
