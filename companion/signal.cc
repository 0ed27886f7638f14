// Pre-emphasis, Hamming window and real FFT for the front end, built on the library's
// in-place routines and on FFTW's single-precision real transform.
#include <fftw3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "errorstr.h"
#include "preemphasis.h"
#include "sigproc.h"
#include "windows.h"

namespace {

constexpr float kPreemphasis = 0.97f;
constexpr int kMaxOrder = 30;

// One FFTW plan per order, made once and kept for the process. FFTW's planner is not safe to
// call from several threads, its new-array execute is: plans are made under one lock and
// published through an atomic pointer, and every call executes the shared plan on its own
// arrays. The plans are estimated rather than measured, so the same input always gives the same
// bits, and they are made on aligned arrays, so any aligned pair of arrays may run them.
std::atomic<fftwf_plan> plans[kMaxOrder + 1];
std::mutex planner;

struct FftwFree {
  void operator()(void* p) const noexcept { fftwf_free(p); }
};

// The plan of one order, or null with ErrorString set.
fftwf_plan plan_for(int order) {
  fftwf_plan plan = plans[order].load(std::memory_order_acquire);
  if (plan != nullptr) return plan;
  std::lock_guard<std::mutex> hold(planner);
  plan = plans[order].load(std::memory_order_relaxed);
  if (plan != nullptr) return plan;
  const size_t n = size_t{1} << order;
  errno = 0;
  // An estimating planner does not touch the arrays: they only show it their alignment.
  std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(n));
  std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(n / 2 + 1));
  if (in == nullptr || out == nullptr) {
    SetErrorString("FloatFFT: malloc failed");
    return nullptr;
  }
  plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
  if (plan == nullptr) {
    ErrorString = "FloatFFT: cannot plan the transform";
    return nullptr;
  }
  plans[order].store(plan, std::memory_order_release);
  return plan;
}

// Aligned stand-ins for a caller's arrays whose alignment differs from the plans', one pair per
// thread, grown to the largest order that thread has used and freed when the thread ends.
struct Scratch {
  std::unique_ptr<float, FftwFree> in;
  std::unique_ptr<fftwf_complex, FftwFree> out;
  size_t size = 0;  // real points that in and out are sized for

  // False with ErrorString set when the arrays for n points cannot be had.
  bool fit(size_t n) {
    if (n <= size) return true;
    in.reset();
    out.reset();
    size = 0;
    errno = 0;
    in.reset(fftwf_alloc_real(n));
    out.reset(fftwf_alloc_complex(n / 2 + 1));
    if (in == nullptr || out == nullptr) {
      SetErrorString("FloatFFT: malloc failed");
      return false;
    }
    size = n;
    return true;
  }
};
thread_local Scratch scratch;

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
  fftwf_plan plan = nullptr;
  try {
    plan = plan_for(order);
  } catch (const std::system_error&) {  // the lock could not be taken
    ErrorString = "FloatFFT: cannot plan the transform";
    return -1;
  }
  if (plan == nullptr) return -1;
  const size_t n = size_t{1} << order;
  const size_t half = n / 2 + 1;
  float* src = const_cast<float*>(in);  // FFTW's out-of-place real transform keeps its input
  fftwf_complex* dst = reinterpret_cast<fftwf_complex*>(out);
  const bool aligned_in = fftwf_alignment_of(src) == 0;
  const bool aligned_out = fftwf_alignment_of(out) == 0;
  if ((!aligned_in || !aligned_out) && !scratch.fit(n)) return -1;
  if (!aligned_in) {
    std::memcpy(scratch.in.get(), in, sizeof(float) * n);
    src = scratch.in.get();
  }
  if (!aligned_out) dst = scratch.out.get();
  fftwf_execute_dft_r2c(plan, src, dst);
  if (!aligned_out) std::memcpy(out, scratch.out.get(), sizeof(fftwf_complex) * half);
  return 1;
}
