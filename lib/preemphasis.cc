// First-order pre-emphasis filter.
#include "preemphasis.h"

void Preemphasis(float a, float previous, float* frame, int n) {
  if (n <= 1) return;
  float q = previous;
  for (int i = 1; i < n; ++i) {
    const float input = frame[i];
    // Formed in double, where the product of two floats is exact, and rounded once on storing.
    frame[i] = static_cast<float>(static_cast<double>(input) - static_cast<double>(a) * q);
    q = input;
  }
}
