// Hamming and Hanning windows with one cached coefficient table per window kind.
#include "windows.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "errorstr.h"

namespace {

// The tables live until they are replaced or the process ends; a kind with no table has the
// cached length 0, so that a failed rebuild is retried on the next call.
float* HammingCoeffs = nullptr;
int HammingNumber = 0;
float* HanningCoeffs = nullptr;
int HanningNumber = 0;

constexpr double kTwoPi = 6.283185307179586;

// Rebuilds table for n points of a0 - a1 cos(s i). The step is rounded to single precision once;
// the angle is formed in double from it, and each coefficient is rounded when stored.
int rebuild(float*& table, int& cached, int n, double a0, double a1) {
  std::free(table);
  table = nullptr;
  cached = 0;
  if (n == 0) return 1;  // an empty frame needs no table
  float* fresh = nullptr;
  errno = 0;
  if (n > 0) fresh = static_cast<float*>(std::malloc(sizeof(float) * static_cast<unsigned>(n)));
  if (fresh == nullptr) {
    SetErrorString("malloc failed");
    return -1;
  }
  if (n == 1) {
    // One point has no step; the window's peak value is the only sensible coefficient.
    fresh[0] = 1.0f;
  } else {
    const float step = static_cast<float>(kTwoPi / (n - 1));
    for (int i = 0; i < n; ++i) {
      fresh[i] = static_cast<float>(a0 - a1 * std::cos(static_cast<double>(step) * i));
    }
  }
  table = fresh;
  cached = n;
  return 1;
}

int ComputeHammingCoeffs(int n) { return rebuild(HammingCoeffs, HammingNumber, n, 0.54, 0.46); }

int ComputeHanningCoeffs(int n) { return rebuild(HanningCoeffs, HanningNumber, n, 0.5, 0.5); }

void apply(float* frame, const float* table, int n) {
  for (int i = 0; i < n; ++i) frame[i] *= table[i];
}

}  // namespace

int HammingWindow(float* frame, int n) {
  if (n != HammingNumber && ComputeHammingCoeffs(n) < 0) return -1;
  apply(frame, HammingCoeffs, n);
  return 1;
}

int HanningWindow(float* frame, int n) {
  if (n != HanningNumber && ComputeHanningCoeffs(n) < 0) {
    std::fputs("error in Compute Hanning\n", stderr);
    return -1;
  }
  apply(frame, HanningCoeffs, n);
  return 1;
}
