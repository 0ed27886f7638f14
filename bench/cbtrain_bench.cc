// One LBG training pass of cbtrain (assignment of every feature vector, then the centroid
// update), in process, beside the arithmetic floor of this machine: N x numcv x D
// multiply-adds at one core's double-precision FMA rate with its widest vectors. Arguments: D,
// numcv, N and the thread count. With CBTRAIN_BENCH_FEATURES naming a feature file (the
// layout cbtrain reads, host order) the pass runs on its first N vectors, starting from
// vectors 1 .. numcv, as bench/cbtrain.sh's peers do; otherwise on Gaussian vectors.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernels.hh"
#include "lbg_pass.h"
#include "multidim.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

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

#if defined(__x86_64__)
__attribute__((target("avx512f"))) double fma_rate_avx512() {
  const long rounds = 20000000;
  __m512d a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm512_set1_pd(k);
  const __m512d b = _mm512_set1_pd(0.9999999), c = _mm512_set1_pd(1e-9);
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r)
    for (int k = 0; k < 12; ++k) a[k] = _mm512_fmadd_pd(a[k], b, c);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int k = 0; k < 12; ++k) benchmark::DoNotOptimize(a[k]);
  return rounds * 12.0 * 8.0 / seconds;
}
#endif

// The widest vectors' rate: AVX-512 where the processor has it, else AVX2.
double fma_rate() {
  static const double rate = [] {
#if defined(__x86_64__)
    if (speechkit::KernelRuns(speechkit::Kernel::kAvx512)) {
      double best = 0;
      for (int k = 0; k < 12; ++k) best = std::max(best, fma_rate_avx512());
      return best;
    }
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

struct Free2dDeleter {
  void operator()(float** p) const { Free2d(reinterpret_cast<void**>(p)); }
};
using Matrix = std::unique_ptr<float*[], Free2dDeleter>;

// The feature vectors of one dimension and count, made once per process.
float** features(int D, int N) {
  static std::map<std::pair<int, int>, Matrix> made;
  Matrix& m = made[{D, N}];
  if (m) return m.get();
  m.reset(reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float))));
  if (!m) return nullptr;
  if (const char* path = std::getenv("CBTRAIN_BENCH_FEATURES")) {
    FILE* f = std::fopen(path, "rb");
    int n = 0, d = 0;
    char order;
    if (f == nullptr || std::fscanf(f, "%d\n%d\n", &n, &d) != 2 || d != D || n < N ||
        std::fread(&order, 1, 1, f) != 1 ||
        std::fread(m[0], sizeof(float) * D, N, f) != static_cast<std::size_t>(N)) {
      if (f) std::fclose(f);
      m.reset();
      return nullptr;
    }
    std::fclose(f);
    return m.get();
  }
  std::mt19937 gen(17);
  std::normal_distribution<float> normal;
  for (long k = 0; k < static_cast<long>(N) * D; ++k) m[0][k] = normal(gen);
  return m.get();
}

void BM_LbgPass(benchmark::State& state) {
  const int D = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int N = static_cast<int>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  float** data = features(D, N);
  Matrix codebook(reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float))));
  if (data == nullptr || !codebook) {
    state.SkipWithError("no feature vectors (memory, or CBTRAIN_BENCH_FEATURES unreadable)");
    return;
  }
  std::memcpy(codebook[0], data[1], sizeof(float) * m * D);
  cbtrain::LbgPass pass;
  speechkit::Kernel kernel;
  std::string error;
  if (!speechkit::ChooseKernel(&kernel, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (pass.init(m, N, D, kernel, threads) != nullptr) {
    state.SkipWithError("out of memory");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pass.assign(codebook.get(), data));
    pass.update(codebook.get());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_pass = seconds / static_cast<double>(state.iterations());
  const double floor = static_cast<double>(N) * m * D / fma_rate();
  state.counters["pass_ms"] = per_pass * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = per_pass / floor;
  state.SetLabel(std::string(speechkit::KernelName(kernel)) + " kernel, " +
                 std::to_string(threads) + " thread(s)");
}
// bench/cbtrain.sh runs the other sizes and thread counts with --benchmark_filter on its own
// list of arguments through CBTRAIN_BENCH_ARGS: "D,numcv,N,threads;...".
void add_listed_passes() {
  const char* list = std::getenv("CBTRAIN_BENCH_ARGS");
  if (list == nullptr) return;
  auto* b = benchmark::RegisterBenchmark("BM_LbgPassListed", BM_LbgPass);
  b->ArgNames({"D", "numcv", "N", "threads"})->Unit(benchmark::kMillisecond);
  for (const char* p = list; *p != '\0';) {
    long v[4];
    char* end = nullptr;
    for (long& x : v) {
      x = std::strtol(p, &end, 10);
      p = *end != '\0' ? end + 1 : end;
    }
    b->Args({v[0], v[1], v[2], v[3]});
  }
}
const bool listed = (add_listed_passes(), true);

BENCHMARK(BM_LbgPass)
    ->ArgNames({"D", "numcv", "N", "threads"})
    ->Args({39, 256, 100000, 1})
    ->Args({13, 64, 100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_DoubleFmaPeak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fma_rate());
  state.counters["fma_per_s"] = fma_rate();
}
BENCHMARK(BM_DoubleFmaPeak)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
