// First-order pre-emphasis filter.
#include "preemphasis.h"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PREEMPHASIS_X86_DISPATCH 1
#endif

namespace {

// Each result is frame[i] - a * q formed in extended precision and rounded to single precision
// when stored. Whenever the exact difference fits in a double, the extended format holds it
// exactly too, and rounding it once (a fused multiply-add, or double arithmetic) gives the same
// float. That is certain for whole numbers up to 2^22 in magnitude, such as speech samples,
// under a coefficient that is a multiple of 2^-24 below 2 in magnitude (0.97 and the like): the
// difference is then a multiple of 2^-24 below 2^24. Any other frame is filtered in long double,
// rounding twice where the extended format does. Going down from the top, frame[i - 1] still
// holds its unfiltered input when frame[i] is filtered, so the loops carry no dependence and
// vectorise.

bool coefficient_keeps_differences_short(float a) {
  if (!(std::fabs(a) < 2.0f)) return false;
  const float scaled = a * 0x1p24f;  // exact: a scaling by a power of two
  return scaled == std::trunc(scaled);
}

constexpr float kRounder = 0x1.8p23f;  // adding and subtracting it rounds to a whole number

// Whether frame[1..n-1] are whole numbers up to 2^22 in magnitude (NaN fails the comparison).
[[gnu::always_inline]] inline bool whole_and_short(const float* frame, int n) {
  int other = 0;
  for (int i = 1; i < n; ++i) {
    const float x = frame[i];
    other |= (((x + kRounder) - kRounder) != x) | (std::fabs(x) > 0x1p22f);
  }
  return other == 0;
}

// Filters frame[2..n-1] by one rounding of the exact difference and returns true, or returns
// false without touching the frame when that could differ from the extended-precision result.
bool filter_short_in_double(float a, float* frame, int n) {
  if (!whole_and_short(frame, n)) return false;
  const double da = a;
  for (int i = n - 1; i > 1; --i) frame[i] = static_cast<float>(frame[i] - da * frame[i - 1]);
  return true;
}

#if defined(PREEMPHASIS_X86_DISPATCH)
__attribute__((target("avx2,fma"))) bool filter_short_fused(float a, float* frame, int n) {
  if (!whole_and_short(frame, n)) return false;
  for (int i = n - 1; i > 1; --i) frame[i] = std::fma(-a, frame[i - 1], frame[i]);
  return true;
}
#endif

void filter_in_extended(float a, float* frame, int n) {
  const long double la = a;
  for (int i = n - 1; i > 1; --i) {
    frame[i] = static_cast<float>(static_cast<long double>(frame[i]) - la * frame[i - 1]);
  }
}

bool filter_short(float a, float* frame, int n) {
  if (!coefficient_keeps_differences_short(a)) return false;
#if defined(PREEMPHASIS_X86_DISPATCH)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return filter_short_fused(a, frame, n);
  }
#endif
  return filter_short_in_double(a, frame, n);
}

}  // namespace

void Preemphasis(float a, float previous, float* frame, int n) {
  if (n <= 1) return;
  if (!filter_short(a, frame, n)) filter_in_extended(a, frame, n);
  frame[1] = static_cast<float>(static_cast<long double>(frame[1]) -
                                static_cast<long double>(a) * previous);
}
