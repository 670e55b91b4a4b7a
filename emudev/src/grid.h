// Execution of a whole grid on the host thread pool.
#pragma once

#include <cstddef>
#include <string>

#include "emudev/runtime.h"

namespace emudev::detail {

struct GridJob {
  AnyKernel kernel;
  KernelThunk thunk;
  const void* params;
  Dim3 grid, block;
  std::size_t dynamic_smem;
  std::size_t dynamic_offset;  // shared address of the first dynamic byte
};

// Runs every block of the grid (blocks in parallel, each block's threads as
// fibers). After the first failing block no further block is started; the
// result is the diagnostic of the failing block with the lowest linear
// index, or empty when all blocks completed. Deterministic: blocks are
// claimed in index order, so every block before a failing one has run.
std::string run_grid(const GridJob& job);

// Shared address of the running block's dynamic area (what
// dynamic_shared_memory() adds to the window base).
std::size_t block_dynamic_offset();

void set_pool_threads(int n);  // n <= 0: default
int pool_threads();

}  // namespace emudev::detail
