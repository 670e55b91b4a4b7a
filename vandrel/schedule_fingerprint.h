// The fingerprint that tile_scheduler_metadata carries in the spare fields
// of each row: what the schedule was computed for. The metadata kernel
// writes it; every attention block compares it with its own launch before
// it touches anything, so that a schedule left over from another decoding
// step (other key lengths) or another batch ends in a device assertion
// instead of a silently wrong result or a write past the split slots.
//
// The attention kernel cannot print (arch.h, failure hand-over): a block
// that finds a misfit writes nothing and hands the reason over; the combine
// kernel, right behind it on the stream, reports it with the device
// assertion.
//
//   field 5  batch size the schedule was computed for
//   field 6  number of partitions (rows) it was computed for
//   field 7  checksum of the key lengths of the sequences the row covers,
//            begin_idx .. end_idx (0 for an empty row)
//
// The upper 16 bits of fields 5 and 6 tell the kind of decoding the
// schedule was made for: 0 and 0 for dense decoding (the fields are then
// the plain counts); for sparse decoding the query positions per sequence
// and topk / 64, each at most 0xFFFF (larger values are stored as 0xFFFF),
// above a batch size (work items, below 4096) and a row count in the lower
// 16 bits. A packed batch (a query length per sequence, cu_seqlens_q)
// carries kPackedSeqlenQ (mla_params_sparse.h) as its query positions,
// which no fixed count of a schedule with work items reaches (items stay
// below 4096). The packing itself is not carried: a schedule depends on it
// only through the items' scheduled lengths, which the checksum covers, so
// a schedule made for another packing either has other lengths (refused)
// or is the very same schedule.
//
// The checksum is a wrapping sum of one mixed term per (sequence, length):
// changing any single length always changes it (the mix is a bijection of
// a value that is itself one-to-one in the length), several changes fail
// to show only with a probability of about 2^-32.
#pragma once

#include <cstdint>

#include <vector_types.h>

namespace vandrel {

constexpr int kScheduleBatchSizeField = 5;
constexpr int kScheduleNumPartsField = 6;
constexpr int kScheduleSeqlensChecksumField = 7;

// The kind of decoding of a schedule or a launch, as fields 5 and 6 carry it.
struct Schedule_kind {
  int seqlen_q;     // 0: dense decoding
  int topk_groups;  // topk / 64; 0 for dense decoding
};

__host__ __device__ constexpr int saturated_kind_value(int v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v; }

__host__ __device__ constexpr Schedule_kind dense_schedule_kind() { return Schedule_kind{0, 0}; }

__host__ __device__ constexpr Schedule_kind sparse_schedule_kind(int seqlen_q, int topk) {
  return Schedule_kind{saturated_kind_value(seqlen_q), saturated_kind_value(topk / 64)};
}

// Field 5 or 6 of a row: the count, and above it the kind's value (none for
// dense decoding).
__host__ __device__ constexpr int fingerprint_field(int count, int kind_value) {
  return kind_value == 0 ? count : int((uint32_t(count) & 0xFFFFu) | (uint32_t(kind_value) << 16));
}
__host__ __device__ constexpr int fingerprint_count(int field) { return field & 0xFFFF; }
__host__ __device__ constexpr int fingerprint_kind_value(int field) { return int(uint32_t(field) >> 16); }

// One sequence's contribution to a row's checksum.
__host__ __device__ constexpr uint32_t seqlen_checksum_term(int batch_idx, int seqlen) {
  uint32_t h = uint32_t(seqlen) * 0x9E3779B1u + uint32_t(batch_idx) * 0x85EBCA77u;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// Why an attention launch does not fit its schedule (the code handed over).
enum Schedule_misfit : int {
  kScheduleFits = 0,
  kSharedStorageOffBoundary,    // the storage is not on a 1024-byte boundary
  kScheduleOfAnotherBatchSize,  // field 5 differs from the launch's batch size
  kScheduleOfAnotherRowCount,   // field 6 differs from the launch's partitions
  kScheduleOfOtherKeyLengths,   // field 7 (or the row's range) does not fit seqlens_k
  kPieceOutsideItsSequence,     // a piece's key blocks leave its sequence
  kNumSplitsOfAnotherSchedule,  // num_splits disagrees with the pieces of the row
  kSplitSlotOutsideScratch,     // a piece's slot lies outside the scratch buffers
  kPiecesDoNotTileTheBatch,     // the rows' ranges leave a gap, overlap or skip a split index
  kSequenceBeyondItsTableRow,   // a sequence needs more pages than its block-table row holds
  kPageOutsideTheCache,         // a block-table entry the pieces read is not a page of the cache
  kCacheScaleOutOfRange,        // the e4m3 cache's scale is not finite or takes the softmax scale out of range
  kScheduleOfDenseDecoding,     // a dense schedule handed to a sparse launch
  kScheduleOfSparseDecoding,    // a sparse schedule handed to a dense launch
  kScheduleOfAnotherSeqlenQ,    // a sparse schedule of other query positions per sequence
  kScheduleOfAnotherTopk,       // a sparse schedule of another topk
  kQueryLengthsMisfit,          // cu_seqlens_q takes a sequence's positions outside q or past max_seqlen_q
};

}  // namespace vandrel
