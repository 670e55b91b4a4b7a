// CuTe turns a pointer into a shared address (the start field of a matrix
// descriptor, the operand of a shared-memory instruction) through
// __cvta_generic_to_shared when it is compiled for the device. Compiled for
// the host it falls back to printing "cast_smem_ptr_to_uint not supported
// but used" and returning 0. Included before the first CuTe header, this
// header gives CuTe the device path with emudev's mapping instead, so a
// descriptor CuTe builds inside an emulated kernel carries the operand's
// real shared address. Outside a kernel the mapping fails like every
// device primitive.
#pragma once

#include <cstddef>

#include "emudev/shared_memory.h"

#if defined(CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED)
#error "emudev/cute_shared_address.h must come before the first CuTe header"
#endif
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1

inline std::size_t __cvta_generic_to_shared(const void* p) { return emudev::shared_address(p); }
