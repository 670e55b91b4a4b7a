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
set(VANDREL_PYTHON "${VANDREL_VENV}/bin/python" CACHE FILEPATH "Python of the venv")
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
print("VANDREL_TORCH_INCLUDES=" + "|".join(include_paths()))
print("VANDREL_TORCH_CXX11_ABI=" + str(int(torch._C._GLIBCXX_USE_CXX11_ABI)))
print("VANDREL_TORCH_CUDA=" + str(torch.version.cuda or ""))
print("VANDREL_PYTHON_INCLUDE=" + sysconfig.get_paths()["include"])
]=]
  OUTPUT_VARIABLE _vandrel_py_out
  ERROR_VARIABLE _vandrel_py_err
  RESULT_VARIABLE _vandrel_py_rc)
if(NOT _vandrel_py_rc EQUAL 0)
  message(FATAL_ERROR "vandrel: querying PyTorch failed:\n${_vandrel_py_err}")
endif()
string(REPLACE "\n" ";" _vandrel_py_lines "${_vandrel_py_out}")
foreach(_line IN LISTS _vandrel_py_lines)
  if(_line MATCHES "^(VANDREL_[A-Z0-9_]+)=(.*)$")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
string(REPLACE "|" ";" VANDREL_TORCH_INCLUDES "${VANDREL_TORCH_INCLUDES}")

set(VANDREL_TORCH_LIB_DIR "${VANDREL_TORCH_DIR}/lib")
set(VANDREL_CUDA_ROOT "${VANDREL_SITE_PACKAGES}/nvidia/cu13")
set(VANDREL_CUTLASS_INCLUDE "${VANDREL_SITE_PACKAGES}/cutlass_library/source/include")
set(VANDREL_CUDA_INCLUDES "${VANDREL_CUDA_ROOT}/include" "${VANDREL_CUDA_ROOT}/include/cccl")

foreach(_dir IN ITEMS "${VANDREL_TORCH_LIB_DIR}" "${VANDREL_CUTLASS_INCLUDE}" "${VANDREL_CUDA_ROOT}/include/cccl"
                      "${VANDREL_PYTHON_INCLUDE}")
  if(NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "vandrel: missing ${_dir}; run scripts/setup.sh")
  endif()
endforeach()
message(STATUS "vandrel: torch ${VANDREL_TORCH_DIR} (CUDA ${VANDREL_TORCH_CUDA}), CUDA wheels ${VANDREL_CUDA_ROOT}")
