// Pre-emphasis, Hamming window and real FFT for the front end, built on the library's
// in-place routines and on FFTW's single-precision real transform.
#include <fftw3.h>

#include <cerrno>
#include <cstring>

#include "errorstr.h"
#include "preemphasis.h"
#include "sigproc.h"
#include "windows.h"

namespace {

constexpr float kPreemphasis = 0.97f;
constexpr int kMaxOrder = 30;

// One FFTW plan per order, planned on aligned scratch arrays of its own. A caller's arrays are
// used directly when their alignment matches the plan's, else through the scratch arrays.
struct OrderPlan {
  fftwf_plan plan = nullptr;
  float* in = nullptr;
  fftwf_complex* out = nullptr;
};
OrderPlan plans[kMaxOrder + 1];

const OrderPlan* plan_for(int order) {
  OrderPlan& p = plans[order];
  if (p.plan != nullptr) return &p;
  const int n = 1 << order;
  errno = 0;
  if (p.in == nullptr) p.in = fftwf_alloc_real(static_cast<size_t>(n));
  if (p.out == nullptr) p.out = fftwf_alloc_complex(static_cast<size_t>(n) / 2 + 1);
  if (p.in == nullptr || p.out == nullptr) {
    SetErrorString("FloatFFT: malloc failed");
    return nullptr;
  }
  // Estimated rather than measured plans: the same input then always gives the same bits.
  p.plan = fftwf_plan_dft_r2c_1d(n, p.in, p.out, FFTW_ESTIMATE);
  if (p.plan == nullptr) {
    ErrorString = "FloatFFT: cannot plan the transform";
    return nullptr;
  }
  return &p;
}

}  // namespace

int PreEmphasize(const float* in, float* out, int n) {
  if (n <= 0) return 1;
  const float first = in[0];
  if (out != in) std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
  Preemphasis(kPreemphasis, first, out, n);
  return 1;
}

int Hamming(const float* in, float* out, int n) {
  if (n > 0 && out != in) std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
  return HammingWindow(out, n);
}

int FloatFFT(const float* in, float* out, int order) {
  if (order < 0 || order > kMaxOrder) {
    ErrorString = "FloatFFT: order out of range";
    return -1;
  }
  const OrderPlan* p = plan_for(order);
  if (p == nullptr) return -1;
  const size_t n = size_t{1} << order;
  const size_t half = n / 2 + 1;
  float* src = const_cast<float*>(in);  // FFTW's out-of-place real transform keeps its input
  if (fftwf_alignment_of(src) != 0) {
    std::memcpy(p->in, in, sizeof(float) * n);
    src = p->in;
  }
  fftwf_complex* dst = reinterpret_cast<fftwf_complex*>(out);
  const bool direct = fftwf_alignment_of(out) == 0;
  if (!direct) dst = p->out;
  fftwf_execute_dft_r2c(p->plan, src, dst);
  if (!direct) std::memcpy(out, p->out, sizeof(fftwf_complex) * half);
  return 1;
}
