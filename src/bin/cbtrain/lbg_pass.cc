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
constexpr int kPanelsPerBlock = 4;  // panels scored together
constexpr int kRows = 3;            // feature vectors scored together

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

// Scores P panels (4 P codevectors) for R feature vectors held in double, rows D apart.
template <int P, int R>
__attribute__((target("avx2,fma"))) void score_block(const double* xd, int D, const double* panel,
                                                     const double* half_norm, float* y,
                                                     int y_stride) {
  __m256d acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_pd();
  const std::size_t panel_step = static_cast<std::size_t>(D) * kLanes;
  for (int j = 0; j < D; ++j) {
    __m256d c[P];
    for (int p = 0; p < P; ++p) c[p] = _mm256_load_pd(panel + p * panel_step + j * kLanes);
    for (int r = 0; r < R; ++r) {
      const __m256d x = _mm256_broadcast_sd(xd + r * D + j);
      for (int p = 0; p < P; ++p) acc[r][p] = _mm256_fmadd_pd(x, c[p], acc[r][p]);
    }
  }
  for (int p = 0; p < P; ++p) {
    const __m256d h = _mm256_load_pd(half_norm + p * kLanes);
    for (int r = 0; r < R; ++r)
      _mm_storeu_ps(y + r * y_stride + p * kLanes, _mm256_cvtpd_ps(_mm256_sub_pd(acc[r][p], h)));
  }
}

using ScoreBlock = void (*)(const double*, int, const double*, const double*, float*, int);

template <int R>
ScoreBlock score_block_for(int panels) {
  switch (panels) {
    case 1:
      return score_block<1, R>;
    case 2:
      return score_block<2, R>;
    case 3:
      return score_block<3, R>;
    default:
      return score_block<4, R>;
  }
}

ScoreBlock score_block_for(int panels, int rows) {
  switch (rows) {
    case 1:
      return score_block_for<1>(panels);
    case 2:
      return score_block_for<2>(panels);
    default:
      return score_block_for<3>(panels);
  }
}

// The same answer as first_highest_scalar: with no NaN among the scores that is the first
// index holding their maximum; with a NaN the scalar rule decides.
__attribute__((target("avx2"))) int first_highest_vector(const float* y, int m) {
  int i = 0;
  __m256 top = _mm256_set1_ps(-INFINITY);
  __m256 unordered = _mm256_setzero_ps();
  for (; i + 8 <= m; i += 8) {
    const __m256 v = _mm256_loadu_ps(y + i);
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    top = _mm256_max_ps(top, v);
  }
  if (_mm256_movemask_ps(unordered) != 0) return first_highest_scalar(y, m);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, top);
  float best = lanes[0];
  for (int k = 1; k < 8; ++k) best = lanes[k] > best ? lanes[k] : best;
  for (int k = i; k < m; ++k) {
    if (std::isnan(y[k])) return first_highest_scalar(y, m);
    best = y[k] > best ? y[k] : best;
  }
  const __m256 b = _mm256_set1_ps(best);
  for (i = 0; i + 8 <= m; i += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(y + i), b, _CMP_EQ_OQ));
    if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
  }
  for (; i < m; ++i)
    if (y[i] == best) return i;
  return 0;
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
  y_.reset(allocate<float>(padded * kRows));
  if (!y_) return "winning_cell: y --> malloc failed";
  panel_.reset(allocate<double>(padded * d));
  half_norm_.reset(allocate<double>(padded));
  xd_.reset(allocate<double>(d * kRows));
  sums_.reset(allocate<float>(static_cast<std::size_t>(m) * d));
  counts_.reset(allocate<int>(static_cast<std::size_t>(m)));
  if (!panel_ || !half_norm_ || !xd_ || !sums_ || !counts_)
    return "LBG_Codebook --> codebook workspace malloc failed";
  return nullptr;
}

// The codebook in double, panel after panel, and the half squared norms, once per pass.
void LbgPass::prepare(float* const* codebook) {
  const int D = d_;
  for (int q = 0; q < panels_; ++q) {
    double* panel = panel_.get() + static_cast<std::size_t>(q) * D * kLanes;
    for (int l = 0; l < kLanes; ++l) {
      const int i = q * kLanes + l;
      for (int j = 0; j < D; ++j) panel[j * kLanes + l] = i < m_ ? codebook[i][j] : 0.0;
    }
  }
  for (int i = 0; i < panels_ * kLanes; ++i) {
    double norm = 0;
    if (i < m_)
      for (int j = 0; j < D; ++j) norm += static_cast<double>(codebook[i][j]) * codebook[i][j];
    half_norm_[i] = norm / 2;
  }
  std::memset(sums_.get(), 0, sizeof(float) * static_cast<std::size_t>(m_) * D);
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
  float* sum = sums_.get() + static_cast<std::size_t>(winner) * D;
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
      const double* panel = panel_.get() + static_cast<std::size_t>(k / kLanes) * D * kLanes;
      double dot = 0;
      for (int j = 0; j < D; ++j) dot += static_cast<double>(x[j]) * panel[j * kLanes + k % kLanes];
      y[k] = static_cast<float>(dot - half_norm_[k]);
    }
    finish_vector(i, first_highest_scalar(y, m_), codebook, data, e);
  }
  return e;
}

double LbgPass::assign_vector(float* const* codebook, float* const* data) {
#ifdef CBTRAIN_HAVE_AVX2_KERNEL
  const int D = d_;
  const int y_stride = panels_ * kLanes;
  const int blocks = panels_ / kPanelsPerBlock;
  const int rest = panels_ % kPanelsPerBlock;
  const std::size_t block_step = static_cast<std::size_t>(kPanelsPerBlock) * kLanes * D;
  double e = 0;
  for (int i = 0; i < n_; i += kRows) {
    const int rows = n_ - i < kRows ? n_ - i : kRows;
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < D; ++j) xd_[r * D + j] = data[i + r][j];
    const ScoreBlock full = score_block_for(kPanelsPerBlock, rows);
    for (int b = 0; b < blocks; ++b)
      full(xd_.get(), D, panel_.get() + b * block_step,
           half_norm_.get() + b * kPanelsPerBlock * kLanes, y_.get() + b * kPanelsPerBlock * kLanes,
           y_stride);
    if (rest != 0)
      score_block_for(rest, rows)(xd_.get(), D, panel_.get() + blocks * block_step,
                                  half_norm_.get() + blocks * kPanelsPerBlock * kLanes,
                                  y_.get() + blocks * kPanelsPerBlock * kLanes, y_stride);
    for (int r = 0; r < rows; ++r)
      finish_vector(i + r, first_highest_vector(y_.get() + r * y_stride, m_), codebook, data, e);
  }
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
    const float* sum = sums_.get() + static_cast<std::size_t>(k) * d_;
    const float count = static_cast<float>(counts_[k]);
    for (int j = 0; j < d_; ++j) c[j] = sum[j] / count;
  }
  return -1;
}

}  // namespace cbtrain
