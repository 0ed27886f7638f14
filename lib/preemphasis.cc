// First-order pre-emphasis filter.
#include "preemphasis.h"

#include <cmath>

// Each result is the exact difference frame[i] - a * q rounded once to single precision: a fused
// multiply-add forms it without an intermediate rounding, which is what evaluating it in
// extended precision and storing it as a float gives whenever the extended format holds the
// exact difference (always for 16-bit speech samples). Going down from the top, frame[i - 1]
// still holds its unfiltered input when frame[i] is filtered, so the loop carries no dependence
// and vectorises. Where the compiler can make clones chosen at load time, one uses the
// processor's FMA instructions; the other calls the library's fmaf, with the same results.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("fma", "default")))
#endif
void Preemphasis(float a, float previous, float* frame, int n) {
  if (n <= 1) return;
  for (int i = n - 1; i > 1; --i) frame[i] = std::fma(-a, frame[i - 1], frame[i]);
  frame[1] = std::fma(-a, previous, frame[1]);
}
