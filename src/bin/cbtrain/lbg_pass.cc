// The LBG pass. Scores are x.c - c.c/2, each dot product summed in component order in double
// and the result stored as float; the nearest codevector is the first with the highest score.
// Every product of two floats is exact in double, so a fused multiply-add gives the very sum a
// separate multiply and add would: the AVX2 kernel below scores four codevectors per register
// (one lane each, every lane still summing in component order) and its results equal the
// portable kernel's bit for bit. Only the order of work across codevectors and feature vectors
// changes, never the order of any sum.
#include "lbg_pass.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CBTRAIN_HAVE_AVX2_KERNEL 1
#endif

namespace cbtrain {
namespace {

constexpr int kLanes = 4;           // doubles per AVX2 register: codevectors per panel
constexpr int kPanelsPerBlock = 2;  // panels scored together (eight codevectors)
constexpr int kRows = 6;            // feature vectors scored together: 12 accumulators

bool portable_requested = false;

template <typename T>
T* allocate(std::size_t count) {
  // Rounded up to whole 32-byte lines so that aligned_alloc accepts the size.
  std::size_t bytes = (count * sizeof(T) + 31) / 32 * 32;
  return static_cast<T*>(std::aligned_alloc(32, bytes == 0 ? 32 : bytes));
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

#ifdef CBTRAIN_HAVE_AVX2_KERNEL

// Scores P panels (4 P codevectors) for R feature vectors held in double, rows D apart. The
// accumulators are named one by one so that they stay in registers. With Sum, each component
// step also adds q[j] to the distortion sum e.
template <int P, int R, bool Sum>
__attribute__((target("avx2,fma"), always_inline)) inline void score_block(
    const double* xd, int D, const double* panel, const double* half_norm, float* y, int y_stride,
    const double* q, double& e) {
  static_assert(P >= 1 && P <= 4 && R >= 1 && R <= 6 && P * R <= 12);
  const __m256d zero = _mm256_setzero_pd();
  __m256d a00 = zero, a01 = zero, a02 = zero, a03 = zero;
  __m256d a10 = zero, a11 = zero, a12 = zero, a13 = zero;
  __m256d a20 = zero, a21 = zero, a22 = zero, a23 = zero;
  __m256d a30 = zero, a31 = zero, a32 = zero, a33 = zero;
  __m256d a40 = zero, a41 = zero, a42 = zero, a43 = zero;
  __m256d a50 = zero, a51 = zero, a52 = zero, a53 = zero;
  const double* x0 = xd + 0 * static_cast<std::size_t>(D);
  const double* x1 = xd + 1 * static_cast<std::size_t>(D);
  const double* x2 = xd + 2 * static_cast<std::size_t>(D);
  const double* x3 = xd + 3 * static_cast<std::size_t>(D);
  const double* x4 = xd + 4 * static_cast<std::size_t>(D);
  const double* x5 = xd + 5 * static_cast<std::size_t>(D);
  // Six plain row pointers, each indexed by the component: the compiler would otherwise form
  // some rows' addresses from others with extra arithmetic in every step.
  asm("" : "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5));
  double sum = e;
  for (int j = 0; j < D; ++j) {
    if constexpr (Sum) sum += q[j];
    const double* c = panel + static_cast<std::size_t>(j) * P * kLanes;
    const __m256d c0 = _mm256_load_pd(c);
    const __m256d c1 = P > 1 ? _mm256_load_pd(c + kLanes) : zero;
    const __m256d c2 = P > 2 ? _mm256_load_pd(c + 2 * kLanes) : zero;
    const __m256d c3 = P > 3 ? _mm256_load_pd(c + 3 * kLanes) : zero;
#define CBTRAIN_ROW(r, xr)                                          \
  {                                                                 \
    const __m256d x = _mm256_broadcast_sd(xr + j);                  \
    a##r##0 = _mm256_fmadd_pd(x, c0, a##r##0);                      \
    if constexpr (P > 1) a##r##1 = _mm256_fmadd_pd(x, c1, a##r##1); \
    if constexpr (P > 2) a##r##2 = _mm256_fmadd_pd(x, c2, a##r##2); \
    if constexpr (P > 3) a##r##3 = _mm256_fmadd_pd(x, c3, a##r##3); \
  }
    if constexpr (R > 0) CBTRAIN_ROW(0, x0)
    if constexpr (R > 1) CBTRAIN_ROW(1, x1)
    if constexpr (R > 2) CBTRAIN_ROW(2, x2)
    if constexpr (R > 3) CBTRAIN_ROW(3, x3)
    if constexpr (R > 4) CBTRAIN_ROW(4, x4)
    if constexpr (R > 5) CBTRAIN_ROW(5, x5)
#undef CBTRAIN_ROW
  }
  e = sum;
#define put(r, p, acc)                         \
  _mm_storeu_ps(y + (r)*y_stride + (p)*kLanes, \
                _mm256_cvtpd_ps(_mm256_sub_pd(acc, _mm256_load_pd(half_norm + (p)*kLanes))))
  if constexpr (R > 0) {
    if constexpr (P > 0) put(0, 0, a00);
    if constexpr (P > 1) put(0, 1, a01);
    if constexpr (P > 2) put(0, 2, a02);
    if constexpr (P > 3) put(0, 3, a03);
  }
  if constexpr (R > 1) {
    if constexpr (P > 0) put(1, 0, a10);
    if constexpr (P > 1) put(1, 1, a11);
    if constexpr (P > 2) put(1, 2, a12);
    if constexpr (P > 3) put(1, 3, a13);
  }
  if constexpr (R > 2) {
    if constexpr (P > 0) put(2, 0, a20);
    if constexpr (P > 1) put(2, 1, a21);
    if constexpr (P > 2) put(2, 2, a22);
    if constexpr (P > 3) put(2, 3, a23);
  }
  if constexpr (R > 3) {
    if constexpr (P > 0) put(3, 0, a30);
    if constexpr (P > 1) put(3, 1, a31);
    if constexpr (P > 2) put(3, 2, a32);
    if constexpr (P > 3) put(3, 3, a33);
  }
  if constexpr (R > 4) {
    if constexpr (P > 0) put(4, 0, a40);
    if constexpr (P > 1) put(4, 1, a41);
    if constexpr (P > 2) put(4, 2, a42);
    if constexpr (P > 3) put(4, 3, a43);
  }
  if constexpr (R > 5) {
    if constexpr (P > 0) put(5, 0, a50);
    if constexpr (P > 1) put(5, 1, a51);
    if constexpr (P > 2) put(5, 2, a52);
    if constexpr (P > 3) put(5, 3, a53);
  }
#undef put
}

// Scores every codevector for R feature vectors, block after block. Each step over the
// components of the first blocks also adds one of the pending squares to the distortion sum e,
// so that this chain of dependent additions runs beside the multiply-adds a few links at a
// time; the blocks after the last square add nothing, which spares them a load and an addition
// per step. The squares run on with zeros to the end of the last block that adds (adding +0 to
// a sum of squares changes nothing).
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void score_rows(
    const double* xd, int D, const double* panel, const double* half_norm, float* y, int y_stride,
    int panels, const double* pending, int pending_rows, double& e) {
  const int blocks = panels / kPanelsPerBlock;
  const int rest = panels % kPanelsPerBlock;
  const std::size_t block_step = static_cast<std::size_t>(kPanelsPerBlock) * kLanes * D;
  constexpr int kBlockScores = kPanelsPerBlock * kLanes;
  double sum = e;
  // Blocks whose steps reach a pending square: one per pending feature vector.
  const std::size_t pending_count = static_cast<std::size_t>(pending_rows) * D;
  const int summed = pending_rows < blocks ? pending_rows : blocks;
  for (int b = 0; b < summed; ++b)
    score_block<kPanelsPerBlock, R, true>(xd, D, panel + b * block_step,
                                          half_norm + b * kBlockScores, y + b * kBlockScores,
                                          y_stride, pending + static_cast<std::size_t>(b) * D, sum);
  for (int b = summed; b < blocks; ++b)
    score_block<kPanelsPerBlock, R, false>(xd, D, panel + b * block_step,
                                           half_norm + b * kBlockScores, y + b * kBlockScores,
                                           y_stride, nullptr, sum);
  const double* p = panel + blocks * block_step;
  const double* h = half_norm + blocks * kBlockScores;
  float* out = y + blocks * kBlockScores;
  const double* q = pending + static_cast<std::size_t>(blocks) * D;
  if constexpr (kPanelsPerBlock > 1)
    if (rest == 1) score_block<1, R, true>(xd, D, p, h, out, y_stride, q, sum);
  if constexpr (kPanelsPerBlock > 2)
    if (rest == 2) score_block<2, R, true>(xd, D, p, h, out, y_stride, q, sum);
  if constexpr (kPanelsPerBlock > 3)
    if (rest == 3) score_block<3, R, true>(xd, D, p, h, out, y_stride, q, sum);
  const std::size_t added = static_cast<std::size_t>(blocks + (rest != 0 ? 1 : 0)) * D;
  for (std::size_t k = added; k < pending_count; ++k) sum += pending[k];
  e = sum;
}

// score_rows for the given number of rows, 1 to R.
template <int R>
__attribute__((target("avx2,fma"))) void score_some_rows(
    int rows, const double* xd, int D, const double* panel, const double* half_norm, float* y,
    int y_stride, int panels, const double* pending, int pending_rows, double& e) {
  if constexpr (R > 1) {
    if (rows < R)
      return score_some_rows<R - 1>(rows, xd, D, panel, half_norm, y, y_stride, panels, pending,
                                    pending_rows, e);
  }
  score_rows<R>(xd, D, panel, half_norm, y, y_stride, panels, pending, pending_rows, e);
}

// The same answer as first_highest_scalar over y[0..m), without a data-dependent branch: each
// of eight lanes keeps the first index of its highest score, and the lowest index among the
// lanes holding the overall highest wins. y runs on to a multiple of eight with scores of -inf
// (or NaN) that never beat a real one. A NaN score is never higher than anything, so it never
// enters a lane, just as the scalar rule never lets it replace the best so far; only a NaN first
// score, which the scalar rule keeps to the end, wins.
__attribute__((target("avx2"))) int first_highest_vector(const float* y, int padded,
                                                         const int* iota) {
  if (std::isnan(y[0])) return 0;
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

// Components are moved eight at a time; the last, partial group of a vector is read through a
// lane mask (zeros beyond the vector), so nothing outside the data is read and every sum still
// runs over exactly the vector's own components.
__attribute__((target("avx2"), always_inline)) inline __m256 load_eight(const float* p, bool last,
                                                                        __m256i mask) {
  return last ? _mm256_maskload_ps(p, mask) : _mm256_loadu_ps(p);
}

// Stores eight doubles. Past the end of a vector they land where the next vector's values go
// next (or in the spare room after the last), so buffers of vectors are filled in order.
__attribute__((target("avx2"), always_inline)) inline void store_eight(double* p, __m256d low,
                                                                       __m256d high) {
  _mm256_storeu_pd(p, low);
  _mm256_storeu_pd(p + 4, high);
}

bool host_has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

#else

bool host_has_avx2() { return false; }

#endif

}  // namespace

void LbgPass::use_portable_kernel(bool portable) { portable_requested = portable; }

const char* LbgPass::init(int m, int N, int D) {
  m_ = m, n_ = N, d_ = D;
  panels_ = (m + kLanes - 1) / kLanes;
  const std::size_t padded = static_cast<std::size_t>(panels_) * kLanes;
  const std::size_t d = static_cast<std::size_t>(D);
  vector_ = !portable_requested && host_has_avx2();
  labels_.reset(allocate<int>(static_cast<std::size_t>(N)));
  if (!labels_) return "LBG_Codebook --> labels malloc failed";
  dist_.reset(allocate<float>(d));
  if (!dist_) return "LBG_Codebook --> dist malloc failed";
  y_stride_ = static_cast<int>((padded + 7) / 8 * 8);
  y_.reset(allocate<float>(static_cast<std::size_t>(y_stride_) * kRows));
  if (!y_) return "winning_cell: y --> malloc failed";
  // Scores past the last codevector stay at -inf: they never beat a real one.
  for (std::size_t k = 0; k < static_cast<std::size_t>(y_stride_) * kRows; ++k) y_[k] = -INFINITY;
  panel_.reset(allocate<double>(padded * d));
  half_norm_.reset(allocate<double>(padded));
  xd_.reset(allocate<double>(d * kRows + 8));  // room for the last vector's spill
  sum_stride_ = (D + 7) / 8 * 8;  // whole groups of eight: the padding only ever adds zeros
  sums_.reset(allocate<float>(static_cast<std::size_t>(m) * sum_stride_));
  counts_.reset(allocate<int>(static_cast<std::size_t>(m)));
  // Two groups' squares, each run on with zeros to one per step of the scoring of a group.
  const std::size_t steps =
      static_cast<std::size_t>((panels_ + kPanelsPerBlock - 1) / kPanelsPerBlock) * d;
  square_slots_ = (steps > d * kRows ? steps : d * kRows) + 8;
  squares_.reset(allocate<double>(square_slots_ * 2));
  if (squares_)
    for (std::size_t k = 0; k < square_slots_ * 2; ++k) squares_[k] = 0;
  iota_.reset(allocate<int>(static_cast<std::size_t>(y_stride_)));
  if (iota_)
    for (int k = 0; k < y_stride_; ++k) iota_[k] = k;
  if (!panel_ || !half_norm_ || !xd_ || !sums_ || !counts_ || !squares_ || !iota_)
    return "LBG_Codebook --> codebook workspace malloc failed";
  return nullptr;
}

// Where component j of codevector k lies among the panels: codevectors four to a panel, panels
// gathered into blocks that are read as one stream, component after component.
std::size_t LbgPass::panel_index(int k, int j) const {
  const int q = k / kLanes;
  const int block = q / kPanelsPerBlock;
  const int full_blocks = panels_ / kPanelsPerBlock;
  const int in_block = block < full_blocks ? kPanelsPerBlock : panels_ % kPanelsPerBlock;
  const std::size_t start = static_cast<std::size_t>(block) * kPanelsPerBlock * kLanes * d_;
  return start + (static_cast<std::size_t>(j) * in_block + q % kPanelsPerBlock) * kLanes +
         k % kLanes;
}

// The codebook in double, block after block, and the half squared norms, once per pass.
void LbgPass::prepare(float* const* codebook) {
  const int D = d_;
  double* panel = panel_.get();
  for (int k = 0; k < panels_ * kLanes; ++k)
    for (int j = 0; j < D; ++j) panel[panel_index(k, j)] = k < m_ ? codebook[k][j] : 0.0;
  for (int i = 0; i < panels_ * kLanes; ++i) {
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
  return vector_ ? assign_vector(codebook, data) : assign_portable(codebook, data);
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

double LbgPass::assign_portable(float* const* codebook, float* const* data) {
  const int D = d_;
  float* y = y_.get();
  double e = 0;
  for (int i = 0; i < n_; ++i) {
    const float* x = data[i];
    for (int k = 0; k < m_; ++k) {
      double dot = 0;
      for (int j = 0; j < D; ++j) dot += static_cast<double>(x[j]) * panel_[panel_index(k, j)];
      y[k] = static_cast<float>(dot - half_norm_[k]);
    }
    finish_vector(i, first_highest_scalar(y, m_), codebook, data, e);
  }
  return e;
}

// The distortion sum is one chain of dependent additions. The squares of a group of feature
// vectors are formed ahead and added, still in order, one per component step of the scoring of
// the next group, where they overlap with the multiply-adds instead of stalling them.
#ifdef CBTRAIN_HAVE_AVX2_KERNEL
__attribute__((target("avx2,fma")))
#endif
double
LbgPass::assign_vector(float* const* codebook, float* const* data) {
#ifdef CBTRAIN_HAVE_AVX2_KERNEL
  const int D = d_;
  const int y_stride = y_stride_;
  const int eights = (D + 7) / 8;
  const int in_last = D - (eights - 1) * 8;  // 1 to 8 components in the last group of eight
  const __m256i tail =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(in_last), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  double e = 0;
  // Squares of the previous group, in vector and component order; none before the first,
  // whose scoring adds zeros (the buffer still holds the last pass's squares).
  double* before_first = squares_.get() + square_slots_;
  for (std::size_t k = 0; k < static_cast<std::size_t>(kRows) * D; ++k) before_first[k] = 0;
  const double* pending = before_first;
  int pending_rows = 0;
  for (int i = 0, group = 0; i < n_; i += kRows, ++group) {
    const int rows = n_ - i < kRows ? n_ - i : kRows;
    for (int r = 0; r < rows; ++r) {
      const float* x = data[i + r];
      double* xd = xd_.get() + r * D;
      for (int k = 0; k < eights; ++k) {
        const bool last = k + 1 == eights;
        const __m256 v = load_eight(x + 8 * k, last, tail);
        store_eight(xd + 8 * k, _mm256_cvtps_pd(_mm256_castps256_ps128(v)),
                    _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
      }
    }
    score_some_rows<kRows>(rows, xd_.get(), D, panel_.get(), half_norm_.get(), y_.get(), y_stride,
                           panels_, pending, pending_rows, e);
    double* squares = squares_.get() + (group & 1) * square_slots_;
    // A short last group: the squares of the group before must not be added again.
    if (rows < kRows)
      for (std::size_t k = static_cast<std::size_t>(rows) * D;
           k < static_cast<std::size_t>(kRows) * D; ++k)
        squares[k] = 0;
    for (int r = 0; r < rows; ++r) {
      const int winner = first_highest_vector(y_.get() + r * y_stride, y_stride, iota_.get());
      const float* x = data[i + r];
      const float* c = codebook[winner];
      labels_[i + r] = winner;
      double* sq = squares + r * D;
      float* sum = sums_.get() + static_cast<std::size_t>(winner) * sum_stride_;
      for (int k = 0; k < eights; ++k) {
        const bool last = k + 1 == eights;
        const __m256 xv = load_eight(x + 8 * k, last, tail);
        const __m256 d = _mm256_sub_ps(xv, load_eight(c + 8 * k, last, tail));
        const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(d));
        const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1));
        store_eight(sq + 8 * k, _mm256_mul_pd(low, low), _mm256_mul_pd(high, high));
        _mm256_store_ps(sum + 8 * k, _mm256_add_ps(_mm256_load_ps(sum + 8 * k), xv));
      }
      ++counts_[winner];
    }
    pending = squares;
    pending_rows = rows;
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(pending_rows) * D; ++k) e += pending[k];
  return e;
#else
  return assign_portable(codebook, data);
#endif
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
