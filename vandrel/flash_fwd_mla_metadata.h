#pragma once

#include "vandrel/device_api.h"
#include "vandrel/mla_params.h"

// Enqueues the scheduling-metadata kernel on `stream`: one warp turns the key
// lengths into one tile_scheduler_metadata row per partition and the
// num_splits prefix array. Ends the process on a batch of MaxBatchSize or
// more, or when the runtime refuses the launch.
void get_mla_metadata_func(Mla_metadata_params& params, vandrel::gpu::Stream stream);

// The same for sparse decoding: the schedule of the work items' lengths
// (params.base), its fingerprint marked with the query positions per
// sequence and topk it is made for.
void get_mla_metadata_sparse_func(Mla_metadata_sparse_params& params, vandrel::gpu::Stream stream);
