# Finds the CUDA compiler for the sm_90a module and decides whether it can
# be used with the torch being built against. Included after VandrelPython.
#
#   VANDREL_NVCC              the nvcc found (cache; set it to choose another)
#   VANDREL_NVCC_VERSION      its release, e.g. 13.0
#   VANDREL_NVCC_USABLE       TRUE when nvcc and a CUDA torch of the same major
#                             version are present and nvcc is 12.3 or newer
#   VANDREL_NVCC_REASON       why not, when it is not usable
#   VANDREL_CUDART            the CUDA runtime library the module links
#                             (libcudart.so.<major>, the one torch loads)

set(_vandrel_nvcc_candidates)
if(DEFINED ENV{CUDACXX})
  list(APPEND _vandrel_nvcc_candidates "$ENV{CUDACXX}")
endif()
# The CUDA wheels first (the compiler of the same release as the headers),
# then toolkits.
list(APPEND _vandrel_nvcc_candidates "${VANDREL_CUDA_ROOT}/bin/nvcc")
if(DEFINED ENV{CUDA_HOME})
  list(APPEND _vandrel_nvcc_candidates "$ENV{CUDA_HOME}/bin/nvcc")
endif()
find_program(_vandrel_nvcc_on_path nvcc)
if(_vandrel_nvcc_on_path)
  list(APPEND _vandrel_nvcc_candidates "${_vandrel_nvcc_on_path}")
endif()
list(APPEND _vandrel_nvcc_candidates "/usr/local/cuda/bin/nvcc")
set(_vandrel_nvcc_found "")
foreach(_candidate IN LISTS _vandrel_nvcc_candidates)
  if(EXISTS "${_candidate}" AND NOT IS_DIRECTORY "${_candidate}")
    set(_vandrel_nvcc_found "${_candidate}")
    break()
  endif()
endforeach()
set(VANDREL_NVCC "${_vandrel_nvcc_found}" CACHE FILEPATH "nvcc of the sm_90a module")
if(NOT EXISTS "${VANDREL_NVCC}")
  # Nothing was found last time, or the file is gone: look again.
  set_property(CACHE VANDREL_NVCC PROPERTY VALUE "${_vandrel_nvcc_found}")
endif()

set(VANDREL_NVCC_VERSION "")
set(VANDREL_NVCC_USABLE FALSE)
set(VANDREL_NVCC_REASON "")
if(NOT VANDREL_NVCC OR NOT EXISTS "${VANDREL_NVCC}")
  set(VANDREL_NVCC_REASON "no nvcc found (looked for: ${_vandrel_nvcc_candidates})")
else()
  execute_process(COMMAND "${VANDREL_NVCC}" --version OUTPUT_VARIABLE _vandrel_nvcc_out
                  ERROR_QUIET RESULT_VARIABLE _vandrel_nvcc_rc)
  if(_vandrel_nvcc_rc EQUAL 0 AND _vandrel_nvcc_out MATCHES "release ([0-9]+)\\.([0-9]+)")
    set(VANDREL_NVCC_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
    set(_vandrel_nvcc_major "${CMAKE_MATCH_1}")
  endif()
  if(NOT VANDREL_NVCC_VERSION)
    set(VANDREL_NVCC_REASON "${VANDREL_NVCC} --version gives no release number")
  elseif(NOT VANDREL_TORCH_CUDA)
    set(VANDREL_NVCC_REASON "torch ${VANDREL_TORCH_DIR} is not a CUDA build")
  elseif(NOT _vandrel_nvcc_major STREQUAL VANDREL_TORCH_CUDA_MAJOR)
    # PyTorch refuses an extension of another CUDA major version.
    string(CONCAT VANDREL_NVCC_REASON "nvcc ${VANDREL_NVCC_VERSION} (${VANDREL_NVCC}) and torch's CUDA "
                                      "${VANDREL_TORCH_CUDA} differ in their major version")
  elseif(VANDREL_NVCC_VERSION VERSION_LESS 12.3)
    set(VANDREL_NVCC_REASON "nvcc ${VANDREL_NVCC_VERSION} is older than 12.3")
  else()
    get_filename_component(_vandrel_nvcc_root "${VANDREL_NVCC}" DIRECTORY)
    get_filename_component(_vandrel_nvcc_root "${_vandrel_nvcc_root}" DIRECTORY)
    find_file(VANDREL_CUDART "libcudart.so.${_vandrel_nvcc_major}"
              PATHS "${VANDREL_CUDA_ROOT}" "${_vandrel_nvcc_root}"
              PATH_SUFFIXES lib lib64 targets/x86_64-linux/lib NO_DEFAULT_PATH)
    if(NOT VANDREL_CUDART)
      set(VANDREL_NVCC_REASON "no libcudart.so.${_vandrel_nvcc_major} next to ${VANDREL_CUDA_ROOT} or ${VANDREL_NVCC}")
    else()
      set(VANDREL_NVCC_USABLE TRUE)
    endif()
  endif()
endif()
