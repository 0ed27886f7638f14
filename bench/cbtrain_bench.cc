// One LBG training pass of cbtrain (assignment of every feature vector, then the centroid
// update) on N = 100,000 Gaussian feature vectors, beside the arithmetic floor of this machine:
// N x numcv x D multiply-adds at one core's double-precision FMA rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels.hh"
#include "lbg_pass.h"
#include "multidim.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kVectors = 100000;

// Independent FMA chains, enough to fill both pipes; returns multiply-adds per second.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) double fma_rate_avx2() {
  const long rounds = 20000000;
  __m256d a0 = _mm256_set1_pd(0), a1 = _mm256_set1_pd(1), a2 = _mm256_set1_pd(2),
          a3 = _mm256_set1_pd(3), a4 = _mm256_set1_pd(4), a5 = _mm256_set1_pd(5),
          a6 = _mm256_set1_pd(6), a7 = _mm256_set1_pd(7), a8 = _mm256_set1_pd(8),
          a9 = _mm256_set1_pd(9), a10 = _mm256_set1_pd(10), a11 = _mm256_set1_pd(11);
  const __m256d b = _mm256_set1_pd(0.9999999), c = _mm256_set1_pd(1e-9);
  const auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < rounds; ++k) {
    a0 = _mm256_fmadd_pd(a0, b, c), a1 = _mm256_fmadd_pd(a1, b, c);
    a2 = _mm256_fmadd_pd(a2, b, c), a3 = _mm256_fmadd_pd(a3, b, c);
    a4 = _mm256_fmadd_pd(a4, b, c), a5 = _mm256_fmadd_pd(a5, b, c);
    a6 = _mm256_fmadd_pd(a6, b, c), a7 = _mm256_fmadd_pd(a7, b, c);
    a8 = _mm256_fmadd_pd(a8, b, c), a9 = _mm256_fmadd_pd(a9, b, c);
    a10 = _mm256_fmadd_pd(a10, b, c), a11 = _mm256_fmadd_pd(a11, b, c);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                            _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7)));
  s = _mm256_add_pd(s, _mm256_add_pd(_mm256_add_pd(a8, a9), _mm256_add_pd(a10, a11)));
  benchmark::DoNotOptimize(s);
  return rounds * 12.0 * 4.0 / seconds;
}
#endif

double fma_rate() {
  static const double rate = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      double best = 0;
      // Best of many short runs: a noisy neighbour only ever slows a run down.
      for (int k = 0; k < 12; ++k) best = std::max(best, fma_rate_avx2());
      return best;
    }
#endif
    return 0.0;
  }();
  return rate;
}

struct Workload {
  float** data = nullptr;
  float** codebook = nullptr;
  Workload(int D, int m) {
    data = reinterpret_cast<float**>(Alloc2d(kVectors, D, sizeof(float)));
    codebook = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
    std::mt19937 gen(17);
    std::normal_distribution<float> normal;
    for (long k = 0; k < static_cast<long>(kVectors) * D; ++k) data[0][k] = normal(gen);
    std::memcpy(codebook[0], data[1], sizeof(float) * m * D);
  }
  ~Workload() {
    Free2d(reinterpret_cast<void**>(data));
    Free2d(reinterpret_cast<void**>(codebook));
  }
};

void BM_LbgPass(benchmark::State& state) {
  const int D = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Workload w(D, m);
  cbtrain::LbgPass pass;
  speechkit::Kernel kernel;
  std::string error;
  if (!speechkit::ChooseKernel(&kernel, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (pass.init(m, kVectors, D, kernel, 1) != nullptr) {
    state.SkipWithError("out of memory");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pass.assign(w.codebook, w.data));
    pass.update(w.codebook);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_pass = seconds / static_cast<double>(state.iterations());
  const double floor = static_cast<double>(kVectors) * m * D / fma_rate();
  state.counters["pass_ms"] = per_pass * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = per_pass / floor;
}
BENCHMARK(BM_LbgPass)->Args({39, 256})->Args({13, 64})->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_DoubleFmaPeak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fma_rate());
  state.counters["fma_per_s"] = fma_rate();
}
BENCHMARK(BM_DoubleFmaPeak)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
