// The LBG pass. Scores are x.c - c.c/2, each dot product summed in component order in double
// and the result stored as float; the nearest codevector is the first with the highest score.
//
// Why every kernel gives the same bits: every product of two floats is exact in double, so a
// fused multiply-add gives the very sum a separate multiply and add would. The AVX2 kernel
// scores four codevectors per register and the AVX-512 kernel eight (one lane each, every lane
// still summing in component order), and both take the winner by the scalar rule, so their
// scores and winners equal the portable kernel's bit for bit. The squares of the differences are
// exact in double too, and every kernel adds them in one chain in vector and component order;
// the cell sums are single-precision sums in vector order, component by component. Only the
// order of work across codevectors and feature vectors changes, never the order of any sum.
//
// With several threads the winners are found for ranges of feature vectors at once; each range
// then joins the distortion chain in vector order on whichever thread holds the chain's turn,
// and its vectors join their cells, also in vector order, while the others go on scoring.
#include "lbg_pass.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "threads.hh"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CBTRAIN_HAVE_X86_KERNELS 1
#endif

namespace cbtrain {
namespace {

constexpr int kPanelsPerBlock = 2;  // panels scored together
constexpr int kRows = 6;            // feature vectors scored together: 12 accumulators
constexpr int kScoreAlign = 16;     // scores per vector padded for the widest winner search
constexpr int kPartsPerThread = 8;  // ranges of a threaded pass per thread

template <typename T>
T* allocate(std::size_t count) {
  // Rounded up to whole 64-byte lines so that aligned_alloc accepts the size.
  std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
  return static_cast<T*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
}

// The first index with the highest score; a NaN never replaces the best so far.
int first_highest_scalar(const float* y, int m) {
  int winner = 0;
  float best = y[0];
  for (int i = 1; i < m; ++i) {
    if (y[i] > best) {
      best = y[i];
      winner = i;
    }
  }
  return winner;
}

// What a vector kernel reads and writes, shared by all threads of a pass.
struct PassView {
  int n, d, panels, y_stride, sum_stride;
  std::size_t square_slots;
  int* labels;
  const double* panel;
  const double* half_norm;
  float* sums;
  int* counts;
  double* squares;
  const double* zeros;
  const int* iota;
};

// One thread's scratch: scores of kRows feature vectors, the vectors in double.
struct Slot {
  float* y;
  double* xd;
};

#if defined(CBTRAIN_HAVE_X86_KERNELS)

SPEECHKIT_TARGET_BEGIN(SPEECHKIT_AVX2_ISA)
namespace avx2 {

struct Wide {
  using vd = __m256d;
  static constexpr int kLanes = 4;
  static vd zero() { return _mm256_setzero_pd(); }
  static vd load(const double* p) { return _mm256_load_pd(p); }
  static vd broadcast(const double* p) { return _mm256_broadcast_sd(p); }
  static vd fmadd(vd a, vd b, vd c) { return _mm256_fmadd_pd(a, b, c); }
  static void put(float* y, vd acc, const double* half_norm) {
    _mm_storeu_ps(y, _mm256_cvtpd_ps(_mm256_sub_pd(acc, _mm256_load_pd(half_norm))));
  }
  // The same answer as first_highest_scalar over y[0..m), without a data-dependent branch:
  // each of eight lanes keeps the first index of its highest score, and the lowest index among
  // the lanes holding the overall highest wins. y runs on to a multiple of eight with scores of
  // -inf (or NaN) that never beat a real one. A NaN score is never higher than anything, so it
  // never enters a lane, just as the scalar rule never lets it replace the best so far; only a
  // NaN first score, which the scalar rule keeps to the end, wins.
  static int first_highest(const float* y, int padded, const int* iota) {
    if (__builtin_isnan(y[0])) return 0;
    __m256 best = _mm256_set1_ps(-INFINITY);
    __m256 where = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(iota)));
    for (int i = 0; i < padded; i += 8) {
      const __m256 v = _mm256_load_ps(y + i);
      const __m256 higher = _mm256_cmp_ps(v, best, _CMP_GT_OQ);
      best = _mm256_max_ps(v, best);  // v where v > best, else best
      where =
          _mm256_blendv_ps(where, _mm256_load_ps(reinterpret_cast<const float*>(iota + i)), higher);
    }
    __m256 top = _mm256_max_ps(best, _mm256_permute2f128_ps(best, best, 1));
    top = _mm256_max_ps(top, _mm256_permute_ps(top, 0x4e));
    top = _mm256_max_ps(top, _mm256_permute_ps(top, 0xb1));
    const __m256 at_top = _mm256_cmp_ps(best, top, _CMP_EQ_OQ);
    __m256i first = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)), where, at_top));
    first = _mm256_min_epi32(first, _mm256_permute2x128_si256(first, first, 1));
    first = _mm256_min_epi32(first, _mm256_shuffle_epi32(first, 0x4e));
    first = _mm256_min_epi32(first, _mm256_shuffle_epi32(first, 0xb1));
    return _mm256_cvtsi256_si32(first);
  }
};

#include "lbg_kernel.inc"

}  // namespace avx2
SPEECHKIT_TARGET_END

SPEECHKIT_TARGET_BEGIN(SPEECHKIT_AVX512_ISA)
namespace avx512 {

struct Wide {
  using vd = __m512d;
  static constexpr int kLanes = 8;
  static vd zero() { return _mm512_setzero_pd(); }
  static vd load(const double* p) { return _mm512_load_pd(p); }
  static vd broadcast(const double* p) { return _mm512_set1_pd(*p); }
  static vd fmadd(vd a, vd b, vd c) { return _mm512_fmadd_pd(a, b, c); }
  static void put(float* y, vd acc, const double* half_norm) {
    _mm256_storeu_ps(y, _mm512_maskz_cvtpd_ps(0xff, _mm512_sub_pd(acc, _mm512_load_pd(half_norm))));
  }
  // The AVX2 search with sixteen lanes: each lane keeps the first index of its highest score,
  // and the lowest index among the lanes holding the overall highest wins; NaN scores never
  // enter a lane, and only a NaN first score wins.
  static int first_highest(const float* y, int padded, const int* iota) {
    if (__builtin_isnan(y[0])) return 0;
    __m512 best = _mm512_set1_ps(-INFINITY);
    __m512i where = _mm512_load_si512(iota);
    for (int i = 0; i < padded; i += 16) {
      const __m512 v = _mm512_load_ps(y + i);
      const __mmask16 higher = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ);
      best = _mm512_max_ps(v, best);
      where = _mm512_mask_blend_epi32(higher, where, _mm512_load_si512(iota + i));
    }
    __m512 top = _mm512_max_ps(best, _mm512_shuffle_f32x4(best, best, 0x4e));
    top = _mm512_max_ps(top, _mm512_shuffle_f32x4(top, top, 0xb1));
    top = _mm512_max_ps(top, _mm512_permute_ps(top, 0x4e));
    top = _mm512_max_ps(top, _mm512_permute_ps(top, 0xb1));
    const __mmask16 at_top = _mm512_cmp_ps_mask(best, top, _CMP_EQ_OQ);
    __m512i first = _mm512_mask_blend_epi32(at_top, _mm512_set1_epi32(0x7fffffff), where);
    first = _mm512_min_epi32(first, _mm512_shuffle_i32x4(first, first, 0x4e));
    first = _mm512_min_epi32(first, _mm512_shuffle_i32x4(first, first, 0xb1));
    first = _mm512_min_epi32(first, _mm512_shuffle_epi32(first, static_cast<_MM_PERM_ENUM>(0x4e)));
    first = _mm512_min_epi32(first, _mm512_shuffle_epi32(first, static_cast<_MM_PERM_ENUM>(0xb1)));
    return _mm_cvtsi128_si32(_mm512_castsi512_si128(first));
  }
};

#include "lbg_kernel.inc"

}  // namespace avx512
SPEECHKIT_TARGET_END

#endif  // CBTRAIN_HAVE_X86_KERNELS

}  // namespace

const char* LbgPass::init(int m, int N, int D, speechkit::Kernel kernel, int threads) {
  m_ = m, n_ = N, d_ = D;
  kernel_ = kernel;
#if !defined(CBTRAIN_HAVE_X86_KERNELS)
  kernel_ = speechkit::Kernel::kPortable;
#endif
  threads_ = threads < 1 ? 1 : threads;
  lanes_ = kernel_ == speechkit::Kernel::kAvx512 ? 8 : 4;
  panels_ = (m + lanes_ - 1) / lanes_;
  const std::size_t padded = static_cast<std::size_t>(panels_) * lanes_;
  const std::size_t d = static_cast<std::size_t>(D);
  const std::size_t slots = static_cast<std::size_t>(threads_);
  labels_.reset(allocate<int>(static_cast<std::size_t>(N)));
  if (!labels_) return "LBG_Codebook --> labels malloc failed";
  dist_.reset(allocate<float>(d));
  if (!dist_) return "LBG_Codebook --> dist malloc failed";
  y_stride_ = static_cast<int>((padded + kScoreAlign - 1) / kScoreAlign * kScoreAlign);
  const std::size_t y_count = static_cast<std::size_t>(y_stride_) * kRows * slots;
  y_.reset(allocate<float>(y_count));
  if (!y_) return "winning_cell: y --> malloc failed";
  // Scores past the last codevector stay at -inf: they never beat a real one.
  for (std::size_t k = 0; k < y_count; ++k) y_[k] = -INFINITY;
  panel_.reset(allocate<double>(padded * d));
  half_norm_.reset(allocate<double>(padded));
  xd_slot_ = (d * kRows + 8 + 7) / 8 * 8;  // room for the last vector's spill
  xd_.reset(allocate<double>(xd_slot_ * slots));
  sum_stride_ = (D + 7) / 8 * 8;  // whole groups of eight: the padding only ever adds zeros
  sums_.reset(allocate<float>(static_cast<std::size_t>(m) * sum_stride_));
  counts_.reset(allocate<int>(static_cast<std::size_t>(m)));
  // Two groups' squares, each run on with zeros to one per step of the scoring of a group.
  const std::size_t steps =
      static_cast<std::size_t>((panels_ + kPanelsPerBlock - 1) / kPanelsPerBlock) * d;
  square_slots_ = (steps > d * kRows ? steps : d * kRows) + 8;
  squares_.reset(allocate<double>(square_slots_ * 2));
  zeros_.reset(allocate<double>(square_slots_));
  if (squares_)
    for (std::size_t k = 0; k < square_slots_ * 2; ++k) squares_[k] = 0;
  if (zeros_)
    for (std::size_t k = 0; k < square_slots_; ++k) zeros_[k] = 0;
  finish_squares_.reset(allocate<double>(static_cast<std::size_t>(sum_stride_)));
  if (threads_ > 1) {
    scored_.reset(new (std::nothrow) std::atomic<bool>[slots * kPartsPerThread]);
    free_slots_.reset(allocate<int>(slots));
    if (!scored_ || !free_slots_) return "LBG_Codebook --> codebook workspace malloc failed";
  }
  iota_.reset(allocate<int>(static_cast<std::size_t>(y_stride_)));
  if (iota_)
    for (int k = 0; k < y_stride_; ++k) iota_[k] = k;
  if (!panel_ || !half_norm_ || !xd_ || !sums_ || !counts_ || !squares_ || !zeros_ || !iota_ ||
      !finish_squares_)
    return "LBG_Codebook --> codebook workspace malloc failed";
  return nullptr;
}

const char* LbgPass::init(int m, int N, int D) {
  speechkit::Kernel kernel;
  if (const char* problem = speechkit::ChooseKernelOrText(&kernel)) return problem;
  return init(m, N, D, kernel, 1);
}

// Where component j of codevector k lies among the panels: codevectors lanes_ to a panel,
// panels gathered into blocks that are read as one stream, component after component.
std::size_t LbgPass::panel_index(int k, int j) const {
  const int q = k / lanes_;
  const int block = q / kPanelsPerBlock;
  const int full_blocks = panels_ / kPanelsPerBlock;
  const int in_block = block < full_blocks ? kPanelsPerBlock : panels_ % kPanelsPerBlock;
  const std::size_t start = static_cast<std::size_t>(block) * kPanelsPerBlock * lanes_ * d_;
  return start + (static_cast<std::size_t>(j) * in_block + q % kPanelsPerBlock) * lanes_ +
         k % lanes_;
}

// The codebook in double, block after block, and the half squared norms, once per pass.
void LbgPass::prepare(float* const* codebook) {
  const int D = d_;
  double* panel = panel_.get();
  for (int k = 0; k < panels_ * lanes_; ++k)
    for (int j = 0; j < D; ++j) panel[panel_index(k, j)] = k < m_ ? codebook[k][j] : 0.0;
  for (int i = 0; i < panels_ * lanes_; ++i) {
    double norm = 0;
    if (i < m_)
      for (int j = 0; j < D; ++j) norm += static_cast<double>(codebook[i][j]) * codebook[i][j];
    half_norm_[i] = i < m_ ? norm / 2 : INFINITY;  // padding scores -inf
  }
  std::memset(sums_.get(), 0, sizeof(float) * static_cast<std::size_t>(m_) * sum_stride_);
  std::memset(counts_.get(), 0, sizeof(int) * static_cast<std::size_t>(m_));
}

double LbgPass::assign(float* const* codebook, float* const* data) {
  prepare(codebook);
  if (threads_ > 1 && n_ > 1) return assign_threads(codebook, data);
#if defined(CBTRAIN_HAVE_X86_KERNELS)
  const PassView v{n_,
                   d_,
                   panels_,
                   y_stride_,
                   sum_stride_,
                   square_slots_,
                   labels_.get(),
                   panel_.get(),
                   half_norm_.get(),
                   sums_.get(),
                   counts_.get(),
                   squares_.get(),
                   zeros_.get(),
                   iota_.get()};
  const Slot s{y_.get(), xd_.get()};
  if (kernel_ == speechkit::Kernel::kAvx512) return avx512::assign_chained(v, s, codebook, data);
  if (kernel_ == speechkit::Kernel::kAvx2) return avx2::assign_chained(v, s, codebook, data);
#endif
  return assign_portable(codebook, data);
}

// Records the winner of feature vector i, adds its squared differences to the distortion sum
// (one dependent chain of double additions, in component order) and adds it to its cell.
inline void LbgPass::finish_vector(int i, int winner, float* const* codebook, float* const* data,
                                   double& e) {
  const int D = d_;
  const float* x = data[i];
  const float* c = codebook[winner];
  float* dist = dist_.get();
  labels_[i] = winner;
  for (int j = 0; j < D; ++j) {
    dist[j] = x[j] - c[j];
    e += static_cast<double>(dist[j]) * dist[j];
  }
  float* sum = sums_.get() + static_cast<std::size_t>(winner) * sum_stride_;
  for (int j = 0; j < D; ++j) sum[j] += x[j];
  ++counts_[winner];
}

// The scalar rule itself: every score summed in component order in double, stored as float,
// the first highest winning. y has room for m scores.
int LbgPass::portable_winner(const float* x, float* y) const {
  for (int k = 0; k < m_; ++k) {
    double dot = 0;
    for (int j = 0; j < d_; ++j) dot += static_cast<double>(x[j]) * panel_[panel_index(k, j)];
    y[k] = static_cast<float>(dot - half_norm_[k]);
  }
  return first_highest_scalar(y, m_);
}

double LbgPass::assign_portable(float* const* codebook, float* const* data) {
  double e = 0;
  for (int i = 0; i < n_; ++i)
    finish_vector(i, portable_winner(data[i], y_.get()), codebook, data, e);
  return e;
}

// Ranges of feature vectors are scored on all threads. Two ordered steps follow each range:
// its squares join the distortion chain, and its vectors join their cells. Each step has a
// turn; the thread that holds a step's turn takes every range already scored, in order, that
// the step has not had; a thread that finds the turn taken goes back to scoring, and the holder
// looks once more after giving the turn up, so no scored range waits for a thread that has left.
// What is still left when every range is scored (none, unless threads could not be made) is
// done by the caller. Either way each step sees the ranges in vector order, while the two steps
// and the scoring run side by side.
double LbgPass::assign_threads(float* const* codebook, float* const* data) {
  const std::size_t n = static_cast<std::size_t>(n_);
  // Enough ranges to keep every thread busy while one adds, each a whole number of groups.
  std::size_t parts = static_cast<std::size_t>(threads_) * kPartsPerThread;
  const std::size_t groups = (n + kRows - 1) / kRows;
  if (parts > groups) parts = groups;
  const std::size_t per_part = (groups + parts - 1) / parts * kRows;
  parts = (n + per_part - 1) / per_part;

  std::atomic<bool>* scored = scored_.get();
  for (std::size_t p = 0; p < parts; ++p) scored[p].store(false);
  struct Turn {
    std::atomic<bool> taken{false};
    std::atomic<std::size_t> next{0};  // the first range the step has not had
  } chain_turn, cell_turn;
  double e = 0;
  std::mutex slot_lock;
  int* free_slots = free_slots_.get();  // a stack of the slots no scorer holds
  int free_count = threads_;
  for (int k = 0; k < threads_; ++k) free_slots[k] = threads_ - 1 - k;
  const std::size_t y_slot = static_cast<std::size_t>(y_stride_) * kRows;

#if defined(CBTRAIN_HAVE_X86_KERNELS)
  const PassView v{n_,
                   d_,
                   panels_,
                   y_stride_,
                   sum_stride_,
                   square_slots_,
                   labels_.get(),
                   panel_.get(),
                   half_norm_.get(),
                   sums_.get(),
                   counts_.get(),
                   squares_.get(),
                   zeros_.get(),
                   iota_.get()};
#endif
  auto range = [&](std::size_t part, int* begin, int* end) {
    *begin = static_cast<int>(part * per_part);
    *end = static_cast<int>(part + 1 == parts ? n : (part + 1) * per_part);
  };
  auto chain = [&](std::size_t part) {
    int begin, end;
    range(part, &begin, &end);
#if defined(CBTRAIN_HAVE_X86_KERNELS)
    if (kernel_ == speechkit::Kernel::kAvx512)
      return avx512::chain_range(v, codebook, data, begin, end, finish_squares_.get(), e);
    if (kernel_ == speechkit::Kernel::kAvx2)
      return avx2::chain_range(v, codebook, data, begin, end, finish_squares_.get(), e);
#endif
    for (int i = begin; i < end; ++i) {
      const float* x = data[i];
      const float* c = codebook[labels_[i]];
      for (int j = 0; j < d_; ++j) {
        const float d = x[j] - c[j];
        e += static_cast<double>(d) * d;
      }
    }
  };
  auto cells = [&](std::size_t part) {
    int begin, end;
    range(part, &begin, &end);
#if defined(CBTRAIN_HAVE_X86_KERNELS)
    if (kernel_ == speechkit::Kernel::kAvx512) return avx512::cells_range(v, data, begin, end);
    if (kernel_ == speechkit::Kernel::kAvx2) return avx2::cells_range(v, data, begin, end);
#endif
    for (int i = begin; i < end; ++i) {
      const int w = labels_[i];
      float* sum = sums_.get() + static_cast<std::size_t>(w) * sum_stride_;
      for (int j = 0; j < d_; ++j) sum[j] += data[i][j];
      ++counts_[w];
    }
  };
  auto take_turn = [&](Turn& turn, auto& step) {
    while (!turn.taken.exchange(true)) {
      std::size_t next = turn.next.load();
      while (next < parts && scored[next].load()) step(next++);
      turn.next.store(next);
      turn.taken.store(false);
      if (next >= parts || !scored[next].load()) break;
    }
  };
  auto score = [&](std::size_t part) {
    int slot;
    {
      std::lock_guard<std::mutex> hold(slot_lock);
      slot = free_slots[--free_count];
    }
    float* y = y_.get() + y_slot * slot;
    int begin, end;
    range(part, &begin, &end);
#if defined(CBTRAIN_HAVE_X86_KERNELS)
    const Slot s{y, xd_.get() + xd_slot_ * slot};
    if (kernel_ == speechkit::Kernel::kAvx512)
      avx512::label_range(v, s, data, begin, end);
    else if (kernel_ == speechkit::Kernel::kAvx2)
      avx2::label_range(v, s, data, begin, end);
    else
#endif
      for (int i = begin; i < end; ++i) labels_[i] = portable_winner(data[i], y);
    {
      std::lock_guard<std::mutex> hold(slot_lock);
      free_slots[free_count++] = slot;
    }
    scored[part].store(true);
    take_turn(chain_turn, chain);
    take_turn(cell_turn, cells);
  };
  // The part loop takes the task through one reference, which needs no allocation.
  speechkit::RunParts(threads_, parts, [&score](std::size_t part) { score(part); });
  for (std::size_t next = chain_turn.next.load(); next < parts; ++next) chain(next);
  for (std::size_t next = cell_turn.next.load(); next < parts; ++next) cells(next);
  return e;
}

int LbgPass::update(float* const* codebook) const {
  for (int k = 0; k < m_; ++k)
    if (counts_[k] == 0) return k;
  for (int k = 0; k < m_; ++k) {
    float* c = codebook[k];
    const float* sum = sums_.get() + static_cast<std::size_t>(k) * sum_stride_;
    const float count = static_cast<float>(counts_[k]);
    for (int j = 0; j < d_; ++j) c[j] = sum[j] / count;
  }
  return -1;
}

}  // namespace cbtrain
