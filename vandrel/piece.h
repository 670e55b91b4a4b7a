// What the schedule walk hands from the block loop to the epilogue: the
// sequence piece a thread block serves, where its results go, and the
// softmax statistics of a thread's rows.
#pragma once

namespace flash {

// One sequence piece of the schedule walk.
struct Piece {
  int batch_idx;
  int head_idx;
  int q_tile;
  int block_begin;  // key blocks [block_begin, block_end), processed from the end
  int block_end;
  int seqlen_k;
  const int* block_table;  // the sequence's row: entry n is the page of key block n
};

// Where a piece's results go.
struct Piece_destination {
  bool whole_sequence;  // final output; otherwise a partial result
  int split_idx;        // partial results: piece index within the sequence
};

// Softmax statistics handed to the epilogue for the thread's rows r, r + 8.
struct Row_stats {
  float row_max[2];  // quad-reduced
  float row_sum[2];  // per thread, not yet reduced over the quad
};

}  // namespace flash
