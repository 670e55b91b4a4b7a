# Locates the venv's Python, PyTorch and the CUDA 13 wheels without
# find_package(Torch): TorchConfig.cmake wants a system CUDA toolkit and
# fights the wheel-installed one, while the paths below are all we need.

# Same cache location as scripts/setup.sh.
if(DEFINED ENV{VANDREL_CACHE})
  set(VANDREL_CACHE_ROOT "$ENV{VANDREL_CACHE}")
else()
  set(VANDREL_CACHE_ROOT "$ENV{HOME}/.cache/vandrel")
endif()
set(VANDREL_VENV "${VANDREL_CACHE_ROOT}/venv" CACHE PATH "vandrel's Python venv")
# A package build (pip, scikit-build-core) builds against the interpreter
# that runs it and the torch installed there; the developer builds against
# the venv of scripts/setup.sh.
if(SKBUILD AND Python_EXECUTABLE)
  set(_vandrel_default_python "${Python_EXECUTABLE}")
else()
  set(_vandrel_default_python "${VANDREL_VENV}/bin/python")
endif()
set(VANDREL_PYTHON "${_vandrel_default_python}" CACHE FILEPATH "Python whose torch the modules are built against")
if(NOT EXISTS "${VANDREL_PYTHON}")
  message(FATAL_ERROR "vandrel: no Python at ${VANDREL_PYTHON}; run scripts/setup.sh first")
endif()

# One interpreter run; the warning about a missing CUDA_HOME that
# torch.utils.cpp_extension prints on a machine without a toolkit is noise.
execute_process(
  COMMAND "${VANDREL_PYTHON}" -W ignore -c [=[
import os, sysconfig, logging
logging.disable(logging.WARNING)
import torch
from torch.utils.cpp_extension import include_paths
torch_dir = os.path.dirname(torch.__file__)
site = os.path.dirname(torch_dir)
print("VANDREL_SITE_PACKAGES=" + site)
print("VANDREL_TORCH_DIR=" + torch_dir)
print("VANDREL_TORCH_VERSION=" + torch.__version__)
print("VANDREL_TORCH_INCLUDES=" + "|".join(include_paths()))
print("VANDREL_TORCH_CXX11_ABI=" + str(int(torch._C._GLIBCXX_USE_CXX11_ABI)))
print("VANDREL_TORCH_CUDA=" + str(torch.version.cuda or ""))
print("VANDREL_PYTHON_INCLUDE=" + sysconfig.get_paths()["include"])
]=]
  OUTPUT_VARIABLE _vandrel_py_out
  ERROR_VARIABLE _vandrel_py_err
  RESULT_VARIABLE _vandrel_py_rc)
if(NOT _vandrel_py_rc EQUAL 0)
  message(FATAL_ERROR "vandrel: querying PyTorch with ${VANDREL_PYTHON} failed. The build compiles "
                      "against the torch installed in that Python: install torch first, and build the "
                      "package with pip's --no-build-isolation.\n${_vandrel_py_err}")
endif()
string(REPLACE "\n" ";" _vandrel_py_lines "${_vandrel_py_out}")
foreach(_line IN LISTS _vandrel_py_lines)
  if(_line MATCHES "^(VANDREL_[A-Z0-9_]+)=(.*)$")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
string(REPLACE "|" ";" VANDREL_TORCH_INCLUDES "${VANDREL_TORCH_INCLUDES}")

set(VANDREL_TORCH_LIB_DIR "${VANDREL_TORCH_DIR}/lib")
set(VANDREL_CUTLASS_INCLUDE "${VANDREL_SITE_PACKAGES}/cutlass_library/source/include")

# CUDA headers (both builds: CuTe needs them on the host too) and, for the
# real build, the runtime: the CUDA wheels of torch's major version
# (site-packages/nvidia/cu<major>, the layout of the 13.x wheels), else the
# toolkit given as VANDREL_CUDA_ROOT, CUDA_HOME or /usr/local/cuda.
string(REGEX MATCH "^[0-9]+" VANDREL_TORCH_CUDA_MAJOR "${VANDREL_TORCH_CUDA}")
set(_vandrel_cuda_candidates)
if(VANDREL_TORCH_CUDA_MAJOR)
  list(APPEND _vandrel_cuda_candidates "${VANDREL_SITE_PACKAGES}/nvidia/cu${VANDREL_TORCH_CUDA_MAJOR}")
else()
  file(GLOB _vandrel_cuda_wheels LIST_DIRECTORIES true "${VANDREL_SITE_PACKAGES}/nvidia/cu1[0-9]")
  list(SORT _vandrel_cuda_wheels COMPARE NATURAL ORDER DESCENDING)
  list(APPEND _vandrel_cuda_candidates ${_vandrel_cuda_wheels})
endif()
if(DEFINED ENV{CUDA_HOME})
  list(APPEND _vandrel_cuda_candidates "$ENV{CUDA_HOME}")
endif()
list(APPEND _vandrel_cuda_candidates "/usr/local/cuda")
set(_vandrel_cuda_found "")
foreach(_dir IN LISTS _vandrel_cuda_candidates)
  if(EXISTS "${_dir}/include/cuda_runtime_api.h")
    set(_vandrel_cuda_found "${_dir}")
    break()
  endif()
endforeach()
set(VANDREL_CUDA_ROOT "${_vandrel_cuda_found}" CACHE PATH "CUDA headers, runtime and (real build) nvcc")
if(NOT EXISTS "${VANDREL_CUDA_ROOT}/include/cuda_runtime_api.h")
  set_property(CACHE VANDREL_CUDA_ROOT PROPERTY VALUE "${_vandrel_cuda_found}")
endif()
if(NOT EXISTS "${VANDREL_CUDA_ROOT}/include/cuda_runtime_api.h")
  message(FATAL_ERROR "vandrel: no CUDA headers found (looked in: ${_vandrel_cuda_candidates}); "
                      "install the CUDA runtime and CCCL headers (pip install 'cuda-toolkit[cudart,cccl]') "
                      "or set VANDREL_CUDA_ROOT to a CUDA toolkit")
endif()
# CUDA 13 keeps CCCL (cuda/std, cub, thrust) under include/cccl, 12.x in include.
set(VANDREL_CUDA_INCLUDES "${VANDREL_CUDA_ROOT}/include")
if(IS_DIRECTORY "${VANDREL_CUDA_ROOT}/include/cccl")
  list(APPEND VANDREL_CUDA_INCLUDES "${VANDREL_CUDA_ROOT}/include/cccl")
elseif(NOT IS_DIRECTORY "${VANDREL_CUDA_ROOT}/include/cuda/std")
  message(FATAL_ERROR "vandrel: ${VANDREL_CUDA_ROOT} has no CCCL headers (include/cccl or include/cuda/std)")
endif()

foreach(_dir IN ITEMS "${VANDREL_TORCH_LIB_DIR}" "${VANDREL_CUTLASS_INCLUDE}" "${VANDREL_PYTHON_INCLUDE}")
  if(NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "vandrel: missing ${_dir}; run scripts/setup.sh (or pip install nvidia-cutlass)")
  endif()
endforeach()
message(STATUS "vandrel: torch ${VANDREL_TORCH_DIR} (CUDA ${VANDREL_TORCH_CUDA}), CUDA wheels ${VANDREL_CUDA_ROOT}")
