// Blocked forward pass of netscore. A block of rows times a group of destination neurons is
// one tile of independent sums; each sum still takes its terms one after another in source
// order, so vector lanes change how many sums run at once, never how any one is rounded.
#include "netpass.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NETPASS_HAVE_AVX2 1
#else
#define NETPASS_HAVE_AVX2 0
#endif

namespace netpass {
namespace {

#define NETPASS_INLINE inline __attribute__((always_inline))

// Registers of kL floats: 8 for the portable and AVX2 passes, 16 for the AVX-512 one.
template <int kL>
struct Floats;
template <>
struct Floats<8> {
  typedef float type __attribute__((vector_size(32)));
};
template <>
struct Floats<16> {
  typedef float type __attribute__((vector_size(64)));
};

// Destination neurons are padded to a multiple of 16 where the AVX-512 pass can run, else 8;
// the padding has zero weights and is never read back.
int pad_to() { return speechkit::KernelRuns(speechkit::Kernel::kAvx512) ? 16 : 8; }

int round_up(int n, int to) { return (n + to - 1) / to * to; }

// One tile: kBlockRows rows times kL * C destination neurons starting at i0.
template <int kL, int C>
NETPASS_INLINE void tile(const float* wt, int stride, int n_src, const float* const* src,
                         float* dst, int dst_stride, int i0) {
  using vf = typename Floats<kL>::type;
  vf acc[kBlockRows][C];
  for (int r = 0; r < kBlockRows; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = vf{};
  for (int j = 0; j < n_src; ++j) {
    const float* wrow = wt + static_cast<std::size_t>(j) * stride + i0;
    vf w[C];
    for (int c = 0; c < C; ++c) std::memcpy(&w[c], wrow + kL * c, sizeof(vf));
    for (int r = 0; r < kBlockRows; ++r) {
      const float x = src[r][j];
      for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + w[c] * x;
    }
  }
  for (int r = 0; r < kBlockRows; ++r)
    for (int c = 0; c < C; ++c)
      std::memcpy(dst + static_cast<std::size_t>(r) * dst_stride + i0 + kL * c, &acc[r][c],
                  sizeof(vf));
}

// Tiles of kL * C neurons, then of kL, then (on a padding of 8 under 16-float registers) the
// last eight with the narrower register; the sums are the same whatever the tile.
template <int kL, int C>
NETPASS_INLINE void weighted_sums(const float* wt, int n_src, int padded_dst,
                                  const float* const* src, float* dst) {
  int i0 = 0;
  for (; i0 + kL * C <= padded_dst; i0 += kL * C)
    tile<kL, C>(wt, padded_dst, n_src, src, dst, padded_dst, i0);
  for (; i0 + kL <= padded_dst; i0 += kL)
    tile<kL, 1>(wt, padded_dst, n_src, src, dst, padded_dst, i0);
  for (; i0 < padded_dst; i0 += 8) tile<8, 1>(wt, padded_dst, n_src, src, dst, padded_dst, i0);
}

// HeldLogistic over n floats in place, one after another.
NETPASS_INLINE void logistic_plain(float* v, int n) {
  for (int k = 0; k < n; ++k) v[k] = HeldLogistic(v[k]);
}

#if NETPASS_HAVE_AVX2
// 2^(j/32) for j = 0 ... 31, for the exponential below.
alignas(64) const double kExp2Table[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};

// e^t for |t| <= 50 in four lanes: t = (32 e + j) ln 2 / 32 + r with |r| <= ln 2 / 64, so
// e^t = 2^e 2^(j/32) e^r, e^r by its Taylor series to the 5th power (truncation below 2^-48
// relative), 2^(j/32) from the table and 2^e put straight into the exponent. Within 2^-46 of
// the library's exp, relatively.
__attribute__((target("avx2"))) NETPASS_INLINE __m256d exp4_avx2(__m256d t) {
  const __m256d shift = _mm256_set1_pd(0x1.8p52);  // adding it leaves an integer in the low bits
  const __m256d kd = _mm256_add_pd(_mm256_mul_pd(t, _mm256_set1_pd(0x1.71547652b82fep5)), shift);
  const __m256d m = _mm256_sub_pd(kd, shift);
  // m * ln2_hi / 32 is exact: ln2_hi has few enough bits.
  const __m256d r =
      _mm256_sub_pd(_mm256_sub_pd(t, _mm256_mul_pd(m, _mm256_set1_pd(0x1.62e42fee00000p-6))),
                    _mm256_mul_pd(m, _mm256_set1_pd(0x1.a39ef35793c76p-38)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p01 = _mm256_add_pd(_mm256_set1_pd(1.0), r);
  const __m256d p23 =
      _mm256_add_pd(_mm256_set1_pd(1.0 / 2), _mm256_mul_pd(r, _mm256_set1_pd(1.0 / 6)));
  const __m256d p45 =
      _mm256_add_pd(_mm256_set1_pd(1.0 / 24), _mm256_mul_pd(r, _mm256_set1_pd(1.0 / 120)));
  const __m256d p =
      _mm256_add_pd(p01, _mm256_mul_pd(r2, _mm256_add_pd(p23, _mm256_mul_pd(r2, p45))));
  const __m256i bits = _mm256_sub_epi64(_mm256_castpd_si256(kd), _mm256_castpd_si256(shift));
  const __m256d table =
      _mm256_i64gather_pd(kExp2Table, _mm256_and_si256(bits, _mm256_set1_epi64x(31)), 8);
  // 2^e with e = m / 32 rounded down: bits 5 and up of m, shifted into the exponent field;
  // the bits shifted out above it do not matter, so a logical shift does for negative m too.
  const __m256i scale = _mm256_slli_epi64(_mm256_srli_epi64(bits, 5), 52);
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(_mm256_mul_pd(table, p)), scale));
}

// Whether any lane of y (results in double precision) lies so close to the midpoint between
// two floats that the small difference from the plain computation could round it the other way:
// bits 0 to 28 of a double are those that rounding to single precision drops.
__attribute__((target("avx2"))) NETPASS_INLINE __m256i near_midpoint_avx2(__m256d y) {
  constexpr std::int64_t kMargin = std::int64_t{1} << 16;  // 2^-37 relative
  const __m256i moved = _mm256_add_epi64(_mm256_castpd_si256(y),
                                         _mm256_set1_epi64x((std::int64_t{1} << 28) + kMargin));
  const __m256i low = _mm256_and_si256(moved, _mm256_set1_epi64x((std::int64_t{1} << 29) - 1));
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * kMargin), low);
}

// HeldLogistic over n floats in place, n a multiple of 8, eight at a time. Each result is
// within 2^-44 of the plain one before it is rounded to single precision; a group with a lane
// near a rounding midpoint, or with an input that is not a number, is recomputed the plain
// way, which makes every result exactly the plain one.
__attribute__((target("avx2"))) void logistic_avx2(float* v, int n) {
  const __m256 hi = _mm256_set1_ps(50.0f), lo = _mm256_set1_ps(-50.0f);
  const __m256d one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
  for (int k = 0; k < n; k += 8) {
    const __m256 x = _mm256_loadu_ps(v + k);
    const __m256 held = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
    const __m256d t0 = _mm256_xor_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(held)), sign);
    const __m256d t1 = _mm256_xor_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(held, 1)), sign);
    const __m256d y0 = _mm256_div_pd(one, _mm256_add_pd(exp4_avx2(t0), one));
    const __m256d y1 = _mm256_div_pd(one, _mm256_add_pd(exp4_avx2(t1), one));
    _mm256_storeu_ps(v + k, _mm256_set_m128(_mm256_cvtpd_ps(y1), _mm256_cvtpd_ps(y0)));
    const __m256i risky = _mm256_or_si256(near_midpoint_avx2(y0), near_midpoint_avx2(y1));
    const int unordered = _mm256_movemask_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    if (_mm256_testz_si256(risky, risky) && unordered == 0) continue;
    alignas(32) float inputs[8];
    _mm256_store_ps(inputs, x);
    for (int lane = 0; lane < 8; ++lane) v[k + lane] = HeldLogistic(inputs[lane]);
  }
}

SPEECHKIT_TARGET_BEGIN(SPEECHKIT_AVX512_ISA)
// exp4_avx2 in eight lanes: the same reduction, series, table and exponent steps.
NETPASS_INLINE __m512d exp8_avx512(__m512d t) {
  const __m512d shift = _mm512_set1_pd(0x1.8p52);
  const __m512d kd = _mm512_add_pd(_mm512_mul_pd(t, _mm512_set1_pd(0x1.71547652b82fep5)), shift);
  const __m512d m = _mm512_sub_pd(kd, shift);
  const __m512d r =
      _mm512_sub_pd(_mm512_sub_pd(t, _mm512_mul_pd(m, _mm512_set1_pd(0x1.62e42fee00000p-6))),
                    _mm512_mul_pd(m, _mm512_set1_pd(0x1.a39ef35793c76p-38)));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p01 = _mm512_add_pd(_mm512_set1_pd(1.0), r);
  const __m512d p23 =
      _mm512_add_pd(_mm512_set1_pd(1.0 / 2), _mm512_mul_pd(r, _mm512_set1_pd(1.0 / 6)));
  const __m512d p45 =
      _mm512_add_pd(_mm512_set1_pd(1.0 / 24), _mm512_mul_pd(r, _mm512_set1_pd(1.0 / 120)));
  const __m512d p =
      _mm512_add_pd(p01, _mm512_mul_pd(r2, _mm512_add_pd(p23, _mm512_mul_pd(r2, p45))));
  const __m512i bits = _mm512_sub_epi64(_mm512_castpd_si512(kd), _mm512_castpd_si512(shift));
  const __m512d table =
      _mm512_i64gather_pd(_mm512_and_si512(bits, _mm512_set1_epi64(31)), kExp2Table, 8);
  const __m512i scale = _mm512_slli_epi64(_mm512_srli_epi64(bits, 5), 52);
  return _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(_mm512_mul_pd(table, p)), scale));
}

// near_midpoint_avx2 in eight lanes, as a mask.
NETPASS_INLINE __mmask8 near_midpoint_avx512(__m512d y) {
  constexpr std::int64_t kMargin = std::int64_t{1} << 16;
  const __m512i moved = _mm512_add_epi64(_mm512_castpd_si512(y),
                                         _mm512_set1_epi64((std::int64_t{1} << 28) + kMargin));
  const __m512i low = _mm512_and_si512(moved, _mm512_set1_epi64((std::int64_t{1} << 29) - 1));
  return _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(2 * kMargin), low);
}

// logistic_avx2 sixteen at a time, n a multiple of 16 (or of 8: the last eight go the AVX2
// way); the same recomputation of risky groups makes every result the plain one.
void logistic_avx512(float* v, int n) {
  const __m512 hi = _mm512_set1_ps(50.0f), lo = _mm512_set1_ps(-50.0f);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512i sign = _mm512_set1_epi64(static_cast<std::int64_t>(0x8000000000000000ull));
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m512 x = _mm512_loadu_ps(v + k);
    const __m512 held = _mm512_min_ps(_mm512_max_ps(x, lo), hi);
    const __m512d t0 = _mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(_mm512_cvtps_pd(_mm512_castps512_ps256(held))), sign));
    const __m512d t1 = _mm512_castsi512_pd(_mm512_xor_si512(
        _mm512_castpd_si512(
            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(held), 1)))),
        sign));
    const __m512d y0 = _mm512_div_pd(one, _mm512_add_pd(exp8_avx512(t0), one));
    const __m512d y1 = _mm512_div_pd(one, _mm512_add_pd(exp8_avx512(t1), one));
    _mm256_storeu_ps(v + k, _mm512_maskz_cvtpd_ps(0xff, y0));
    _mm256_storeu_ps(v + k + 8, _mm512_maskz_cvtpd_ps(0xff, y1));
    const unsigned risky = near_midpoint_avx512(y0) | near_midpoint_avx512(y1);
    const __mmask16 unordered = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    if (risky == 0 && unordered == 0) continue;
    alignas(64) float inputs[16];
    _mm512_store_ps(inputs, x);
    for (int lane = 0; lane < 16; ++lane) v[k + lane] = HeldLogistic(inputs[lane]);
  }
  if (k < n) logistic_avx2(v + k, n - k);
}
SPEECHKIT_TARGET_END

void logistic_wide(float* v, int n) { logistic_avx2(v, n); }
void logistic_widest(float* v, int n) { logistic_avx512(v, n); }
#else
void logistic_wide(float*, int) {}  // never called: the wide passes exist only on x86
void logistic_widest(float*, int) {}
#endif  // NETPASS_HAVE_AVX2

// kWide: 0 the plain activation, 1 the AVX2 one, 2 the AVX-512 one.
template <int kL, int C, int kWide>
NETPASS_INLINE void score_body(Plan& plan, const float* const* rows, int count, int* winners,
                               float* outputs) {
  const int last = plan.nlayers - 1;
  const int k_out = plan.neurons[last];
  const float* src[kBlockRows];
  for (int first = 0; first < count; first += kBlockRows) {
    const int used = count - first < kBlockRows ? count - first : kBlockRows;
    for (int r = 0; r < kBlockRows; ++r) src[r] = r < used ? rows[first + r] : plan.zero_row.data();
    for (int l = 0; l < last; ++l) {
      float* dst = plan.scratch[l + 1].data();
      const int padded = plan.padded[l + 1];
      weighted_sums<kL, C>(plan.transposed[l].data(), plan.neurons[l], padded, src, dst);
      if constexpr (kWide == 2)
        logistic_widest(dst, kBlockRows * padded);
      else if constexpr (kWide == 1)
        logistic_wide(dst, kBlockRows * padded);
      else
        logistic_plain(dst, kBlockRows * padded);
      for (int r = 0; r < kBlockRows; ++r) src[r] = dst + static_cast<std::size_t>(r) * padded;
    }
    for (int r = 0; r < used; ++r) {
      const float* out = src[r];
      int best = 0;
      for (int k = 1; k < k_out; ++k)
        if (out[k] > out[best]) best = k;
      winners[first + r] = best;
      if (outputs != nullptr)
        std::memcpy(outputs + static_cast<std::size_t>(first + r) * k_out, out,
                    sizeof(float) * k_out);
    }
  }
}

#if NETPASS_HAVE_AVX2
__attribute__((target("avx2"))) void score_avx2(Plan& plan, const float* const* rows, int count,
                                                int* winners, float* outputs) {
  score_body<8, 2, 1>(plan, rows, count, winners, outputs);
}

SPEECHKIT_TARGET_BEGIN(SPEECHKIT_AVX512_ISA)
void score_avx512(Plan& plan, const float* const* rows, int count, int* winners, float* outputs) {
  score_body<16, 2, 2>(plan, rows, count, winners, outputs);
}
SPEECHKIT_TARGET_END
#endif

void score_generic(Plan& plan, const float* const* rows, int count, int* winners, float* outputs) {
  score_body<8, 1, 0>(plan, rows, count, winners, outputs);
}

}  // namespace

float HeldLogistic(float x) {
  if (x > 50) x = 50;
  if (x < -50) x = -50;
  return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
}

bool MakePlan(const NNet& net, Plan* plan) {
  try {
    Plan p;
    p.nlayers = net.nlayers;
    p.neurons.assign(net.neurons, net.neurons + net.nlayers);
    for (int n : p.neurons) p.padded.push_back(round_up(n, pad_to()));
    const float* w = net.weights;
    for (int l = 0; l + 1 < p.nlayers; ++l) {
      const int n_src = p.neurons[l], n_dst = p.neurons[l + 1], stride = p.padded[l + 1];
      std::vector<float> t(static_cast<std::size_t>(n_src) * stride, 0.0f);
      for (int i = 0; i < n_dst; ++i)
        for (int j = 0; j < n_src; ++j) t[static_cast<std::size_t>(j) * stride + i] = *w++;
      p.transposed.push_back(std::move(t));
    }
    for (int l = 0; l < p.nlayers; ++l)
      p.scratch.emplace_back(l == 0 ? 0 : static_cast<std::size_t>(kBlockRows) * p.padded[l]);
    p.zero_row.assign(p.neurons[0], 0.0f);
    p.kernel = speechkit::RunnableKernels().back();
    *plan = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ScoreRows(Plan& plan, const float* const* rows, int count, int* winners, float* outputs) {
#if NETPASS_HAVE_AVX2
  if (plan.kernel == speechkit::Kernel::kAvx512)
    return score_avx512(plan, rows, count, winners, outputs);
  if (plan.kernel == speechkit::Kernel::kAvx2)
    return score_avx2(plan, rows, count, winners, outputs);
#endif
  score_generic(plan, rows, count, winners, outputs);
}

}  // namespace netpass
