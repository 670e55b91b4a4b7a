// Key sources: where the rows of key block n of a piece live, and what the
// second warpgroup reads a block ahead so that finding them never delays a
// tile. The block loop (mainloop.h) asks a source three things:
//   with_block(n, u, fill)  fill(rows) with the rows of block n (the
//                           piece's first block, looked up on the spot)
//   read_ahead(n, u, ahead) look block n up now, into `ahead`
//   next_block(ahead)       the rows of the block read ahead
// The cursor itself stays fixed for the piece; what is read ahead lives in
// its Ahead, a small value of the loop's own.
// and the kernel (flash_fwd_splitkv_mla.h) asks it what of its record it
// reads (record_of), to fit a scheduled piece to what the source holds
// (fit_piece), and which kind of decoding the schedule must have been made
// for (schedule_kind).
//
// A block's rows come in one of two forms, and a tile format
// (tile_format.h) may address them in either of two ways: as one base and
// a per-row offset (offset(j, row): tile row `row`, thread's row j), or as
// the start of thread u's chunk in each of its rows (for_thread(u), formed
// once per block, then thread_row_starts(u) where they are used).
//   Strided_rows  rows row_stride elements apart: a page of the cache, or
//                 the query tile
//   Listed_rows   every thread row from its own plan entry (row
//                 (page, row within the page) = (r >> 6, r & 63))
//
// Sources today:
//   Paged_keys     the 64-token pages of a sequence through its block
//                  table, one page per block
//   Listed_page_keys  pages of any other size through the block table,
//                  every thread row looked up
//   Gathered_keys  the rows of a work item's gather plan, 64 plan entries
//                  (a slot group) per block; entries past the item's count
//                  are not read and their rows are cleared
#pragma once

#include <cstdint>

#include "vandrel/mla_params.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/piece.h"
#include "vandrel/schedule_fingerprint.h"
#include "vandrel/arch.h"

namespace flash {

// The common record of every attention kernel's record.
__host__ __device__ __forceinline__ const Flash_fwd_mla_params& base_of(const Flash_fwd_mla_params& params) {
  return params;
}
__host__ __device__ __forceinline__ Flash_fwd_mla_params& base_of(Flash_fwd_mla_params& params) { return params; }
__host__ __device__ __forceinline__ const Flash_fwd_mla_params& base_of(const Flash_fwd_mla_fp8_params& params) {
  return params.base;
}
__host__ __device__ __forceinline__ Flash_fwd_mla_params& base_of(Flash_fwd_mla_fp8_params& params) {
  return params.base;
}
__host__ __device__ __forceinline__ const Flash_fwd_mla_params& base_of(const Flash_fwd_mla_sparse_params& params) {
  return params.base;
}
__host__ __device__ __forceinline__ Flash_fwd_mla_params& base_of(Flash_fwd_mla_sparse_params& params) {
  return params.base;
}

// Row 0 of the piece's key head in page 0, in cache elements (Code: the
// 16-bit element or the raw e4m3 byte); the key tile of a page lies
// page * k_batch_stride elements further. Formed once per piece, so that the
// block loop pays no division.
template <typename Code>
__device__ __forceinline__ const Code* key_head_ptr(const Flash_fwd_mla_params& params, int head_idx) {
  const int kv_head = head_idx / params.head_ratio;
  return reinterpret_cast<const Code*>(params.k_ptr) + int64_t(kv_head) * params.k_head_stride;
}

template <typename Code>
__device__ __forceinline__ const Code* key_tile_ptr(const Code* key_head, int64_t k_batch_stride, int page) {
  return key_head + int64_t(page) * k_batch_stride;
}

// Element offset of cache row `row` (page * 64 + row within the page) from
// row 0 of the key head in page 0.
__device__ __forceinline__ int64_t gathered_row_offset(int row, int64_t k_batch_stride, int64_t k_row_stride) {
  return int64_t(row >> 6) * k_batch_stride + int64_t(row & 63) * k_row_stride;
}

// ---- the two forms of a block's rows -------------------------------------------

// What a copy does with the tile rows at or past valid_rows.
enum class Past_valid_rows {
  kNone,     // there are none
  kSkipped,  // neither copied nor cleared
  kZeroed,   // zero-filled
};

// Where thread u's chunk of its row i starts, rows kRowStep apart.
template <typename Code, int kRowStep>
struct Contiguous_row_starts {
  const Code* first;  // thread u's chunk of its first row
  int64_t row_stride;
  __device__ __forceinline__ const Code* operator()(int i) const { return first + int64_t(kRowStep * i) * row_stride; }
};

// Rows row_stride elements apart from `tile`.
template <typename Code>
struct Strided_rows {
  const Code* tile;
  int64_t row_stride;
  // A copy of a full block keeps the row bound of a strided copy.
  static constexpr Past_valid_rows kFullBlock = Past_valid_rows::kSkipped;

  __device__ __forceinline__ const Code* base() const { return tile; }
  __device__ __forceinline__ int64_t offset(int, int row) const { return int64_t(row) * row_stride; }

  // Thread u of kThreadsPerRow per row takes chunk u % kThreadsPerRow
  // (kChunk elements) of tile rows u / kThreadsPerRow + kRowStep i. The
  // starts are one multiply-add from the tile: formed where they are used
  // (for_thread keeps the tile).
  template <int kRows, int kThreadsPerRow, int kRowStep, int kChunk>
  __device__ __forceinline__ Contiguous_row_starts<Code, kRowStep> thread_row_starts(int u) const {
    const unsigned chunk = unsigned(u) % kThreadsPerRow;
    const unsigned row0 = unsigned(u) / kThreadsPerRow;
    return {tile + int64_t(row0) * row_stride + chunk * kChunk, row_stride};
  }
  template <int kRows, int kThreadsPerRow, int kRowStep, int kChunk>
  __device__ __forceinline__ const Strided_rows& for_thread(int) const {
    return *this;
  }
};

// The starts of a thread's listed rows, formed once per block.
template <typename Code, int kRows>
struct Listed_row_starts {
  const Code* src[kRows];
  __device__ __forceinline__ const Code* operator()(int i) const { return src[i]; }

  template <int kRows_, int kThreadsPerRow, int kRowStep, int kChunk>
  __device__ __forceinline__ const Listed_row_starts& thread_row_starts(int) const {
    return *this;
  }
};

// Thread row j (tile row u / kThreadsPerRow + kRowStep j) from cache row
// rows[j], relative to the key head.
template <typename Code, int kRows>
struct Listed_rows {
  const Code* key_head;
  int64_t k_batch_stride;
  int64_t k_row_stride;
  const int (&rows)[kRows];
  // A copy of a full block copies every row.
  static constexpr Past_valid_rows kFullBlock = Past_valid_rows::kNone;

  __device__ __forceinline__ const Code* base() const { return key_head; }
  __device__ __forceinline__ int64_t offset(int j, int) const {
    return gathered_row_offset(rows[j], k_batch_stride, k_row_stride);
  }

  // Every start is a plan entry's row offset: formed once per block.
  template <int kRows_, int kThreadsPerRow, int kRowStep, int kChunk>
  __device__ __forceinline__ Listed_row_starts<Code, kRows> for_thread(int u) const {
    static_assert(kRows_ == kRows, "one plan entry per thread row");
    const unsigned chunk = unsigned(u) % kThreadsPerRow;
    Listed_row_starts<Code, kRows> starts;
#pragma unroll
    for (int i = 0; i < kRows; ++i) {
      starts.src[i] = key_head + gathered_row_offset(rows[i], k_batch_stride, k_row_stride) + chunk * kChunk;
    }
    return starts;
  }
};

// ---- pages of a sequence ---------------------------------------------------------

// A piece as the schedule gives it.
struct Piece_as_scheduled {
  __device__ __forceinline__ void operator()(Piece&) const {}
};

struct Paged_keys {
  // Reads one block-table entry per 64-token block.
  static constexpr bool kPagesOfAnySize = false;

  // What of a kernel's record the source reads: the common record.
  template <typename Record>
  __device__ __forceinline__ static const Flash_fwd_mla_params& record_of(const Record& record) {
    return base_of(record);
  }

  template <int kBlockN, typename Record>
  __device__ __forceinline__ static Piece_as_scheduled fit_piece(const Record&) {
    return {};
  }
  template <typename Record>
  __device__ __forceinline__ static vandrel::Schedule_kind schedule_kind(const Record&) {
    return vandrel::dense_schedule_kind();
  }

  // Code: the cache element; kRows rows per thread, kThreadsPerRow threads
  // per row (the tile format's thread mapping; a page needs neither).
  template <typename Code, int kRows, int kThreadsPerRow>
  struct Cursor {
    // What was read a block ahead: the page of the next block.
    struct Ahead {
      int page = 0;
    };

    const Code* key_head;
    int64_t k_batch_stride;
    int64_t k_row_stride;
    const int* block_table;

    template <typename Record>
    __device__ __forceinline__ Cursor(const Record& record, const Piece& piece)
        : key_head(key_head_ptr<Code>(base_of(record), piece.head_idx)),
          k_batch_stride(base_of(record).k_batch_stride),
          k_row_stride(base_of(record).k_row_stride),
          block_table(piece.block_table) {}

    template <typename Fill>
    __device__ __forceinline__ void with_block(int n, int, Fill&& fill) const {
      fill(Strided_rows<Code>{key_tile_ptr(key_head, k_batch_stride, block_table[n]), k_row_stride});
    }
    __device__ __forceinline__ Strided_rows<Code> next_block(const Ahead& ahead) const {
      return {key_tile_ptr(key_head, k_batch_stride, ahead.page), k_row_stride};
    }
    __device__ __forceinline__ void read_ahead(int n, int, Ahead& ahead) const { ahead.page = block_table[n]; }
  };
};

// ---- pages of any other size ------------------------------------------------------

// log2 of a page size, a power of two (the setup checks it); once per piece.
__host__ __device__ __forceinline__ int page_shift_of(int page_block_size) {
  int shift = 0;
  while ((1 << shift) < page_block_size) ++shift;
  return shift;
}

// The page of token t and the row within it, listed in the form a listed
// row is read as: (r >> 6, r & 63), 64-row pieces k_batch_stride apart.
// Pages of up to 64 tokens list page * 64 + row, a page being a piece; a
// larger page lists page * P + row, its 64-row piece page * P / 64 + row / 64
// at row row % 64, read with pieces 64 rows apart: where the row lies, as
// such a cache's pages are P rows apart (the setup checks it).
__host__ __device__ __forceinline__ int listed_page_shift(int page_shift) { return page_shift > 6 ? page_shift : 6; }

// Pages of 2^page_shift tokens, 1 to 256 but 64: every thread row is looked
// up on its own, token t = 64 n + row of block n in page table[t >> shift]
// at row t & (P - 1). The schedule still counts 64-token blocks: a block
// spans several small pages or is a part of a large one. Only the tokens
// below the key length are looked up, so that the table is read exactly
// where the pre-walk check looked (block_table_misfit): the first block
// processed, the only partial one, lists row 0 for its rows past the key
// length (the format clears them), and the blocks read ahead are full.
struct Listed_page_keys : Paged_keys {
  // The pre-walk check counts the pages the pieces read.
  static constexpr bool kPagesOfAnySize = true;

  template <typename Code, int kRows, int kThreadsPerRow>
  struct Cursor {
    // What was read a block ahead: the table entries of the thread's rows
    // of the next block and its first token; next_block lists the rows from
    // them, so that nothing waits for the entries before their use.
    struct Ahead {
      int page[kRows] = {};
      int t0 = 0;
      int rows[kRows] = {};
    };

    const Code* key_head;
    int64_t k_batch_stride;  // of a 64-row piece
    int64_t k_row_stride;
    const int* block_table;
    int seqlen_k;
    int page_shift;
    int list_shift;

    template <typename Record>
    __device__ __forceinline__ Cursor(const Record& record, const Piece& piece)
        : key_head(key_head_ptr<Code>(base_of(record), piece.head_idx)),
          k_row_stride(base_of(record).k_row_stride),
          block_table(piece.block_table),
          seqlen_k(piece.seqlen_k),
          page_shift(page_shift_of(base_of(record).page_block_size)) {
      list_shift = listed_page_shift(page_shift);
      k_batch_stride = page_shift > 6 ? 64 * k_row_stride : base_of(record).k_batch_stride;
    }

    // Thread u's rows of block n: tokens 64 n + u / kThreadsPerRow +
    // (128 / kThreadsPerRow) j; with kBounded, those at or past the key
    // length are not looked up.
    template <bool kBounded>
    __device__ __forceinline__ void list_rows(int n, int u, int (&rows)[kRows]) const {
      constexpr int kRowStep = 128 / kThreadsPerRow;
      const int t0 = 64 * n + u / kThreadsPerRow;
      const int in_page = (1 << page_shift) - 1;
#pragma unroll
      for (int j = 0; j < kRows; ++j) {
        const int t = t0 + kRowStep * j;
        rows[j] = !kBounded || t < seqlen_k ? (block_table[t >> page_shift] << list_shift) | (t & in_page) : 0;
      }
    }

    template <typename Fill>
    __device__ __forceinline__ void with_block(int n, int u, Fill&& fill) const {
      int rows[kRows];
      list_rows<true>(n, u, rows);
      fill(Listed_rows<Code, kRows>{key_head, k_batch_stride, k_row_stride, rows});
    }
    __device__ __forceinline__ Listed_rows<Code, kRows> next_block(Ahead& ahead) const {
      constexpr int kRowStep = 128 / kThreadsPerRow;
      const int in_page = (1 << page_shift) - 1;
#pragma unroll
      for (int j = 0; j < kRows; ++j)
        ahead.rows[j] = (ahead.page[j] << list_shift) | ((ahead.t0 + kRowStep * j) & in_page);
      return {key_head, k_batch_stride, k_row_stride, ahead.rows};
    }
    // Only blocks below the first one processed are read ahead: full ones.
    __device__ __forceinline__ void read_ahead(int n, int u, Ahead& ahead) const {
      constexpr int kRowStep = 128 / kThreadsPerRow;
      ahead.t0 = 64 * n + u / kThreadsPerRow;
#pragma unroll
      for (int j = 0; j < kRows; ++j) ahead.page[j] = block_table[(ahead.t0 + kRowStep * j) >> page_shift];
    }
  };
};

// ---- a gathered plan ---------------------------------------------------------------

// The item's row of the gather plan.
__device__ __forceinline__ const int* item_plan_ptr(const Flash_fwd_mla_sparse_params& sparse_params, int item) {
  return sparse_params.gather_rows_ptr + int64_t(item) * sparse_params.topk;
}

// The plan entries of group n that thread u of the copying warpgroup
// needs: slots 64 n + u / kThreadsPerRow + (128 / kThreadsPerRow) j. With
// kBounded, slots at or past `count` are not read (their rows are cleared).
template <int kRows, int kThreadsPerRow, bool kBounded>
__device__ __forceinline__ void read_group_plan(const int* plan, int n, int count, int u, int (&rows)[kRows]) {
  constexpr int kRowStep = 128 / kThreadsPerRow;
  const int slot0 = 64 * n + u / kThreadsPerRow;
#pragma unroll
  for (int j = 0; j < kRows; ++j) {
    const int slot = slot0 + kRowStep * j;
    rows[j] = !kBounded || slot < count ? plan[slot] : 0;
  }
}

// Fits a piece made from the schedule (make_piece) to the item's plan of
// `count` entries. An item's plan may hold fewer entries than it was
// scheduled for (unused and refused slots are left out), or more (a token
// listed more than once counts once per listing): the piece's groups are
// clamped to the ceil(count / 64) groups that exist, the item's last piece
// takes all groups from its start to the end, and the key length the masks
// see is the count, so that the only partial group, the item's last, is
// the first one its piece processes (the one the non-causal mask handles).
// Where a piece's results go (final row or split slot) follows the
// schedule, not the count.
template <int kBlockN>
__device__ __forceinline__ void fit_piece_to_plan(Piece& piece, int count) {
  const int scheduled_blocks = (piece.seqlen_k + kBlockN - 1) / kBlockN;
  const int plan_blocks = (count + kBlockN - 1) / kBlockN;
  const bool last_piece = piece.block_end == scheduled_blocks;
  piece.block_end = last_piece || plan_blocks < piece.block_end ? plan_blocks : piece.block_end;
  if (piece.block_begin > piece.block_end) piece.block_begin = piece.block_end;
  piece.seqlen_k = count;
}

struct Gathered_keys {
  // Reads no block-table entry itself (the plan kernel did).
  static constexpr bool kPagesOfAnySize = false;

  // What of a kernel's record the source reads: the sparse record.
  __device__ __forceinline__ static const Flash_fwd_mla_sparse_params& record_of(
      const Flash_fwd_mla_sparse_params& sparse_params) {
    return sparse_params;
  }

  template <int kBlockN>
  struct Fit_to_plan {
    const int* gather_counts;
    __device__ __forceinline__ void operator()(Piece& piece) const {
      fit_piece_to_plan<kBlockN>(piece, gather_counts[piece.batch_idx]);
    }
  };
  template <int kBlockN>
  __device__ __forceinline__ static Fit_to_plan<kBlockN> fit_piece(const Flash_fwd_mla_sparse_params& sparse_params) {
    return {sparse_params.gather_counts_ptr};
  }
  __device__ __forceinline__ static vandrel::Schedule_kind schedule_kind(
      const Flash_fwd_mla_sparse_params& sparse_params) {
    return vandrel::sparse_schedule_kind(sparse_params.seqlen_q, sparse_params.topk);
  }

  template <typename Code, int kRows, int kThreadsPerRow>
  struct Cursor {
    // What was read a block ahead: the plan entries of the thread's rows of
    // the next group.
    struct Ahead {
      int rows[kRows] = {};
    };

    const Code* key_head;
    int64_t k_batch_stride;
    int64_t k_row_stride;
    const int* plan;
    int count;  // the fitted piece's key length is the item's plan count

    __device__ __forceinline__ Cursor(const Flash_fwd_mla_sparse_params& sparse_params, const Piece& piece)
        : key_head(key_head_ptr<Code>(sparse_params.base, piece.head_idx)),
          k_batch_stride(sparse_params.base.k_batch_stride),
          k_row_stride(sparse_params.base.k_row_stride),
          plan(item_plan_ptr(sparse_params, piece.batch_idx)),
          count(piece.seqlen_k) {}

    // The first group processed is the only one that can be partial.
    template <typename Fill>
    __device__ __forceinline__ void with_block(int n, int u, Fill&& fill) const {
      int rows[kRows];
      read_group_plan<kRows, kThreadsPerRow, true>(plan, n, count, u, rows);
      fill(Listed_rows<Code, kRows>{key_head, k_batch_stride, k_row_stride, rows});
    }
    __device__ __forceinline__ Listed_rows<Code, kRows> next_block(const Ahead& ahead) const {
      return {key_head, k_batch_stride, k_row_stride, ahead.rows};
    }
    __device__ __forceinline__ void read_ahead(int n, int u, Ahead& ahead) const {
      read_group_plan<kRows, kThreadsPerRow, false>(plan, n, count, u, ahead.rows);
    }
  };
};

}  // namespace flash
