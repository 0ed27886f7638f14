// Blocked forward pass of netscore. A block of rows times a group of destination neurons is
// one tile of independent sums; each sum still takes its terms one after another in source
// order, so vector lanes change how many sums run at once, never how any one is rounded.
#include "netpass.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

// Every helper taking or giving a vector is inlined into its caller, so no vector ever
// crosses a call and the warning about the calling convention of wide vectors does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace netpass {
namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4l __attribute__((vector_size(32)));

#define NETPASS_INLINE inline __attribute__((always_inline))

constexpr int kLanes = 8;

int round_up(int n) { return (n + kLanes - 1) / kLanes * kLanes; }

NETPASS_INLINE v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One tile: kBlockRows rows times 8 * C destination neurons starting at i0.
template <int C>
NETPASS_INLINE void tile(const float* wt, int stride, int n_src, const float* const* src,
                         float* dst, int dst_stride, int i0) {
  v8f acc[kBlockRows][C];
  for (int r = 0; r < kBlockRows; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = v8f{};
  for (int j = 0; j < n_src; ++j) {
    const float* wrow = wt + static_cast<std::size_t>(j) * stride + i0;
    v8f w[C];
    for (int c = 0; c < C; ++c) w[c] = load8(wrow + kLanes * c);
    for (int r = 0; r < kBlockRows; ++r) {
      const float x = src[r][j];
      for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + w[c] * x;
    }
  }
  for (int r = 0; r < kBlockRows; ++r)
    for (int c = 0; c < C; ++c)
      std::memcpy(dst + static_cast<std::size_t>(r) * dst_stride + i0 + kLanes * c, &acc[r][c],
                  sizeof(v8f));
}

template <int C>
NETPASS_INLINE void weighted_sums(const float* wt, int n_src, int padded_dst,
                                  const float* const* src, float* dst) {
  int i0 = 0;
  for (; i0 + kLanes * C <= padded_dst; i0 += kLanes * C)
    tile<C>(wt, padded_dst, n_src, src, dst, padded_dst, i0);
  for (; i0 < padded_dst; i0 += kLanes) tile<1>(wt, padded_dst, n_src, src, dst, padded_dst, i0);
}

// e^t for |t| <= 50 in four lanes: t = k ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor
// series to the 13th power (truncation below 1e-17), and 2^k put straight into the exponent.
// The result is within a few units in the last place of the library's exp.
NETPASS_INLINE v4d exp4(const v4d& t) {
  const double kShift = 0x1.8p52;  // adding it rounds to an integer held in the low bits
  const double kInvLn2 = 0x1.71547652b82fep0;
  const double kLn2Hi = 0x1.62e42fee00000p-1;  // few enough bits that k * kLn2Hi is exact
  const double kLn2Lo = 0x1.a39ef35793c76p-33;
  const v4d kd = t * kInvLn2 + kShift;
  const v4d k = kd - kShift;
  const v4d r = (t - k * kLn2Hi) - k * kLn2Lo;
  const double c[] = {1.0 / 6227020800,
                      1.0 / 479001600,
                      1.0 / 39916800,
                      1.0 / 3628800,
                      1.0 / 362880,
                      1.0 / 40320,
                      1.0 / 5040,
                      1.0 / 720,
                      1.0 / 120,
                      1.0 / 24,
                      1.0 / 6,
                      0.5,
                      1.0,
                      1.0};
  v4d p = v4d{} + c[0];
  for (int n = 1; n < 14; ++n) p = p * r + c[n];
  const v4l scale = ((v4l)kd - (v4l)(v4d{} + kShift)) << 52;
  return (v4d)((v4l)p + scale);
}

// HeldLogistic over n floats in place, n a multiple of 4. A lane whose double result lies so
// close to the midpoint between two floats that the few units of difference from the library's
// exp could round it the other way, or whose input is not a number, is recomputed the plain way.
NETPASS_INLINE void logistic_in_place(float* v, int n) {
  constexpr std::int64_t kHalfway = std::int64_t{1} << 28;  // low 29 bits at a float midpoint
  constexpr std::int64_t kLow29 = (std::int64_t{1} << 29) - 1;
  constexpr std::int64_t kMargin = std::int64_t{1} << 12;
  for (int k = 0; k < n; k += 4) {
    v4f x;
    std::memcpy(&x, v + k, sizeof x);
    const v4f held = x > 50.0f ? v4f{} + 50.0f : (x < -50.0f ? v4f{} + -50.0f : x);
    const v4d t = -__builtin_convertvector(held, v4d);
    const v4d y = 1.0 / (exp4(t) + 1.0);
    const v4l distance = ((v4l)y & kLow29) - kHalfway;
    const v4l risky = (distance < kMargin) & (distance > -kMargin);
    const v4l unordered = __builtin_convertvector(x != x, v4l);
    const v4f f = __builtin_convertvector(y, v4f);
    std::memcpy(v + k, &f, sizeof f);
    for (int lane = 0; lane < 4; ++lane)
      if (risky[lane] | unordered[lane]) v[k + lane] = HeldLogistic(x[lane]);
  }
}

template <int C>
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
      weighted_sums<C>(plan.transposed[l].data(), plan.neurons[l], padded, src, dst);
      logistic_in_place(dst, kBlockRows * padded);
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

__attribute__((target("avx2"))) void score_avx2(Plan& plan, const float* const* rows, int count,
                                                int* winners, float* outputs) {
  score_body<2>(plan, rows, count, winners, outputs);
}

void score_generic(Plan& plan, const float* const* rows, int count, int* winners, float* outputs) {
  score_body<1>(plan, rows, count, winners, outputs);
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
    for (int n : p.neurons) p.padded.push_back(round_up(n));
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
    p.use_avx2 = __builtin_cpu_supports("avx2");
    *plan = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ScoreRows(Plan& plan, const float* const* rows, int count, int* winners, float* outputs) {
  if (plan.use_avx2)
    score_avx2(plan, rows, count, winners, outputs);
  else
    score_generic(plan, rows, count, winners, outputs);
}

}  // namespace netpass
