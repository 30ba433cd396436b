// The reduced coefficient store: kept coefficients, the block arrays libjpeg reaches through
// its memory manager, and the choice of scans.
#include "formats/jpeg_reduced.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace rasterkit {
namespace {

// What a reduced array keeps of each block, by the size of its component's inverse DCT:
// libjpeg's 1 x 1 reads the DC alone, its 2 x 2 rows and columns 0, 1, 3, 5 and 7, larger sizes
// everything. `read` lists those coefficients (natural, row-major positions); the store keeps
// the rows that hold them whole, each one move of eight coefficients, or the DC alone.
struct KeptCoefficients {
  int count;
  std::array<uint8_t, DCTSIZE2> read;
  int rows;  // 0: the DC alone.
  std::array<uint8_t, DCTSIZE> row;

  constexpr int stored() const { return rows == 0 ? 1 : rows * DCTSIZE; }
};

constexpr KeptCoefficients KeptFor(int scaled_size) {
  const auto reads = [scaled_size](int i) {
    return scaled_size > 2 || i == 0 || (scaled_size == 2 && i % 2 == 1);
  };
  KeptCoefficients kept{0, {}, 0, {}};
  for (int row = 0; row < DCTSIZE; ++row) {
    if (!reads(row)) continue;
    for (int column = 0; column < DCTSIZE; ++column) {
      if (reads(column)) kept.read[kept.count++] = static_cast<uint8_t>(row * DCTSIZE + column);
    }
    if (scaled_size > 1) kept.row[kept.rows++] = static_cast<uint8_t>(row);
  }
  return kept;
}

constexpr std::array<KeptCoefficients, 3> kKept = {KeptFor(1), KeptFor(2), KeptFor(DCTSIZE)};

constexpr int kDcAlone = 0, kOddRows = 1, kWhole = 2;  // Indices into kKept.

// What a component keeps: the DC alone at 1 x 1; the odd rows for subsampled colour at 2 x 2,
// shown at half the output's resolution, whose refinements are left out; else whole blocks, so
// that the refinement scans that bring them to within a bit of full precision can be decoded
// (they read every coefficient of their band).
int KeptSetFor(const jpeg_decompress_struct& cinfo, const jpeg_component_info& component) {
  if (component.DCT_scaled_size == 1) return kDcAlone;
  const bool subsampled = component.h_samp_factor < cinfo.max_h_samp_factor ||
                          component.v_samp_factor < cinfo.max_v_samp_factor;
  return component.DCT_scaled_size == 2 && subsampled ? kOddRows : kWhole;
}

// Moves the kept coefficients of a row of blocks from the window to the store (`keep`), or back.
template <int kSet>
void MoveRow(JBLOCK* blocks, JDIMENSION count, JCOEF* kept, bool keep) {
  constexpr KeptCoefficients set = kKept[kSet];
  for (JDIMENSION b = 0; b < count; ++b, kept += set.stored()) {
    if constexpr (set.rows == 0) {
      if (keep) {
        kept[0] = blocks[b][0];
      } else {
        blocks[b][0] = kept[0];
      }
    } else {
      for (int j = 0; j < set.rows; ++j) {
        JCOEF* in_block = &blocks[b][set.row[j] * DCTSIZE];
        JCOEF* in_store = kept + j * DCTSIZE;
        std::memcpy(keep ? in_store : in_block, keep ? in_block : in_store,
                    DCTSIZE * sizeof(JCOEF));
      }
    }
  }
}

void MoveRow(int set, JBLOCK* blocks, JDIMENSION count, JCOEF* kept, bool keep) {
  switch (set) {
    case kDcAlone:
      MoveRow<kDcAlone>(blocks, count, kept, keep);
      break;
    case kOddRows:
      MoveRow<kOddRows>(blocks, count, kept, keep);
      break;
    default:
      MoveRow<kWhole>(blocks, count, kept, keep);
      break;
  }
}

// Zigzag (scan) position of each natural position: the index of libjpeg's coef_bits.
constexpr std::array<uint8_t, DCTSIZE2> kZigzagOf = [] {
  std::array<uint8_t, DCTSIZE2> zigzag{};
  int k = 0;
  for (int diagonal = 0; diagonal < 2 * DCTSIZE - 1; ++diagonal) {
    for (int i = 0; i <= diagonal; ++i) {
      // Even diagonals run up and to the right, odd ones down and to the left.
      const int row = diagonal % 2 == 0 ? diagonal - i : i;
      const int column = diagonal - row;
      if (row < DCTSIZE && column < DCTSIZE)
        zigzag[row * DCTSIZE + column] = static_cast<uint8_t>(k++);
    }
  }
  return zigzag;
}();

}  // namespace

// One component's block array: what is kept of every block, and the window of rows that
// libjpeg is working on.
struct ReducedBlockArray {
  int component;  // Arrays are requested in the components' order.
  JDIMENSION blocks_per_row;
  JDIMENSION rows;
  JDIMENSION max_access;
  int kept_set;         // Index into kKept.
  JCOEF* coefficients;  // kKept[kept_set].stored() per block.
  JBLOCKARRAY window;
  JDIMENSION window_start;
  JDIMENSION window_rows;
  boolean window_dirty;
};

namespace {

ReducedCoefficientStore* StoreOf(j_common_ptr cinfo) {
  return static_cast<ReducedCoefficientStore*>(cinfo->client_data);
}

extern "C" jvirt_barray_ptr ReducedRequestBlockArray(j_common_ptr cinfo, int pool, boolean,
                                                     JDIMENSION blocks_per_row, JDIMENSION rows,
                                                     JDIMENSION max_access) {
  ReducedCoefficientStore* state = StoreOf(cinfo);
  // libjpeg asks for one array per component.
  if (state->arrays_requested >= MAX_COMPONENTS) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  auto* array = static_cast<ReducedBlockArray*>(
      cinfo->mem->alloc_small(cinfo, pool, sizeof(ReducedBlockArray)));
  *array = ReducedBlockArray{};
  array->component = state->arrays_requested;
  array->blocks_per_row = blocks_per_row;
  array->rows = rows;
  array->max_access = max_access;
  state->array_of[state->arrays_requested++] = array;
  return reinterpret_cast<jvirt_barray_ptr>(array);
}

extern "C" void ReducedRealizeArrays(j_common_ptr cinfo) {
  ReducedCoefficientStore* state = StoreOf(cinfo);
  state->realize_virt_arrays(cinfo);
  const auto& d = *reinterpret_cast<const jpeg_decompress_struct*>(cinfo);
  // The scaled size is known by now: jpeg_start_decompress has worked out the output.
  uint64_t bytes = 0;
  for (int i = 0; i < state->arrays_requested; ++i) {
    ReducedBlockArray* a = state->array_of[i];
    a->kept_set =
        a->component < d.num_components ? KeptSetFor(d, d.comp_info[a->component]) : kWhole;
    bytes += (uint64_t{a->rows} * kKept[a->kept_set].stored() * sizeof(JCOEF) +
              uint64_t{a->max_access} * sizeof(JBLOCK)) *
             a->blocks_per_row;
  }
  if (bytes > state->max_bytes) {
    state->over_budget = true;
    ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  }
  for (int i = 0; i < state->arrays_requested; ++i) {
    ReducedBlockArray* a = state->array_of[i];
    const size_t count =
        static_cast<size_t>(a->blocks_per_row) * a->rows * kKept[a->kept_set].stored();
    a->coefficients =
        static_cast<JCOEF*>(cinfo->mem->alloc_large(cinfo, JPOOL_IMAGE, count * sizeof(JCOEF)));
    std::memset(a->coefficients, 0, count * sizeof(JCOEF));
    a->window = cinfo->mem->alloc_barray(cinfo, JPOOL_IMAGE, a->blocks_per_row, a->max_access);
    for (JDIMENSION r = 0; r < a->max_access; ++r) {
      std::memset(a->window[r], 0, sizeof(JBLOCK) * a->blocks_per_row);
    }
  }
}

// Stores the kept coefficients of the rows that libjpeg may have written in the window.
void FlushWindow(ReducedBlockArray* a) {
  if (!a->window_dirty) return;
  const size_t row_kept = static_cast<size_t>(a->blocks_per_row) * kKept[a->kept_set].stored();
  for (JDIMENSION r = 0; r < a->window_rows; ++r) {
    MoveRow(a->kept_set, a->window[r], a->blocks_per_row,
            a->coefficients + (a->window_start + r) * row_kept, true);
  }
  a->window_dirty = FALSE;
}

extern "C" JBLOCKARRAY ReducedAccessBlockArray(j_common_ptr cinfo, jvirt_barray_ptr ptr,
                                               JDIMENSION start_row, JDIMENSION num_rows,
                                               boolean writable) {
  auto* a = reinterpret_cast<ReducedBlockArray*>(ptr);
  if (a->coefficients == nullptr || num_rows > a->max_access || start_row > a->rows ||
      num_rows > a->rows - start_row) {
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return nullptr;  // Not reached: the error exit does not return.
  }
  FlushWindow(a);
  const size_t row_kept = static_cast<size_t>(a->blocks_per_row) * kKept[a->kept_set].stored();
  for (JDIMENSION r = 0; r < num_rows; ++r) {
    MoveRow(a->kept_set, a->window[r], a->blocks_per_row,
            a->coefficients + (start_row + r) * row_kept, false);
  }
  a->window_start = start_row;
  a->window_rows = num_rows;
  a->window_dirty = writable;
  return a->window;
}

}  // namespace

bool ReducedStoreServes(int eighths) { return eighths >= 1 && eighths <= 3; }

void ReducedCoefficientStore::Install(j_decompress_ptr cinfo, uint64_t max_bytes) {
  cinfo->client_data = this;
  this->max_bytes = max_bytes;
  realize_virt_arrays = cinfo->mem->realize_virt_arrays;
  cinfo->mem->request_virt_barray = ReducedRequestBlockArray;
  cinfo->mem->realize_virt_arrays = ReducedRealizeArrays;
  cinfo->mem->access_virt_barray = ReducedAccessBlockArray;
  cinfo->do_block_smoothing = FALSE;
}

bool ReducedCoefficientStore::Complete(const jpeg_decompress_struct& cinfo) const {
  for (int c = 0; c < cinfo.num_components; ++c) {
    const int set = KeptSetFor(cinfo, cinfo.comp_info[c]);
    const int coarsest = set == kWhole ? 1 : std::numeric_limits<int>::max();
    const KeptCoefficients& kept = kKept[set];
    for (int k = 0; k < kept.count; ++k) {
      const int bits = cinfo.coef_bits[c][kZigzagOf[kept.read[k]]];
      if (bits < 0 || bits > coarsest) return false;
    }
  }
  return true;
}

bool ReducedCoefficientStore::SkipsScan(const jpeg_decompress_struct& cinfo) const {
  if (cinfo.Ss == 0) return false;
  if (cinfo.Ah != 0) {
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
      if (KeptSetFor(cinfo, *cinfo.cur_comp_info[i]) != kWhole) return true;
    }
    return cinfo.Al == 0;
  }
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    const KeptCoefficients& kept = kKept[KeptSetFor(cinfo, *cinfo.cur_comp_info[i])];
    for (int k = 0; k < kept.count; ++k) {
      const int zigzag = kZigzagOf[kept.read[k]];
      if (zigzag >= cinfo.Ss && zigzag <= cinfo.Se) return false;
    }
  }
  return true;
}

void ReducedCoefficientStore::BeginSkip(const jpeg_decompress_struct& cinfo) {
  auto* saved = &first_blocks;
  saved->count = 0;
  for (int i = 0; i < cinfo.comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const int c = cinfo.cur_comp_info[i]->component_index;
    ReducedBlockArray* a = c >= 0 && c < arrays_requested ? array_of[c] : nullptr;
    if (a == nullptr || a->coefficients == nullptr) continue;
    FlushWindow(a);
    std::memcpy(saved->kept[saved->count], a->coefficients,
                kKept[a->kept_set].stored() * sizeof(JCOEF));
    saved->arrays[saved->count++] = a;
  }
}

void ReducedCoefficientStore::EndSkip() {
  auto* saved = &first_blocks;
  for (int i = 0; i < saved->count; ++i) {
    ReducedBlockArray* a = saved->arrays[i];
    FlushWindow(a);
    std::memcpy(a->coefficients, saved->kept[i], kKept[a->kept_set].stored() * sizeof(JCOEF));
  }
  saved->count = 0;
}

}  // namespace rasterkit
