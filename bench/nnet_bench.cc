// Kernels of the network tools: reading a weight file, and netscore's forward pass over a block
// of test vectors on its wide and its generic path, for the 41-256-40 network of
// bench/netscore.sh. The whole-program comparison with NumPy is bench/netscore.sh.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "netpass.h"
#include "nnet.h"

namespace {

// Input, hidden and output sizes. Fully connected, they need 41*256 + 256*40 = 20736 weights.
constexpr int kLayers[] = {41, 256, 40};

// Builds the weight file in memory, so the benchmarks need no file on disk: 500, the layer count,
// the layer sizes, then every weight as its float bit pattern. The fixed seed gives both
// benchmarks the same network.
std::vector<unsigned char> weight_file() {
  std::vector<unsigned char> b;
  auto put = [&b](std::uint32_t v) {
    // Most significant byte first whatever the host's order: 500 goes out as 00 00 01 F4.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
  };
  put(500);
  put(3);
  for (int n : kLayers) put(static_cast<std::uint32_t>(n));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> w(-0.3f, 0.3f);
  for (int k = 0; k < kLayers[0] * kLayers[1] + kLayers[1] * kLayers[2]; ++k)
    put(std::bit_cast<std::uint32_t>(w(rng)));
  return b;
}

void BM_NNRead(benchmark::State& state) {
  std::vector<unsigned char> file = weight_file();
  for (auto _ : state) {
    // Opening the stream and freeing the network are inside the timed loop, since each read needs
    // a fresh stream position and an empty NNet.
    FILE* in = fmemopen(file.data(), file.size(), "r");
    NNet net;
    if (NNRead(in, &net) != 1) state.SkipWithError("NNRead failed");
    std::fclose(in);
    NNFree(&net);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_NNRead);

void BM_ScoreRows(benchmark::State& state) {
  std::vector<unsigned char> file = weight_file();
  FILE* in = fmemopen(file.data(), file.size(), "r");
  NNet net;
  NNRead(in, &net);
  std::fclose(in);
  netpass::Plan plan;
  netpass::MakePlan(net, &plan);
  plan.kernel = static_cast<speechkit::Kernel>(state.range(0));
  // Must come before ScoreRows, because a kernel the processor lacks would stop the program on an
  // illegal instruction.
  if (!speechkit::KernelRuns(plan.kernel)) {
    state.SkipWithError("this processor cannot run the kernel");
    NNFree(&net);
    return;
  }
  const int rows = 6000, n0 = kLayers[0];
  std::mt19937 rng(2);
  std::normal_distribution<float> x(0, 1);
  std::vector<float> data(static_cast<std::size_t>(rows) * n0);
  std::vector<const float*> row(rows);
  for (int j = 0; j < rows; ++j) {
    // The last of the 41 inputs is held at 1 and the other 40 are random.
    for (int i = 0; i < n0; ++i)
      data[static_cast<std::size_t>(j) * n0 + i] = i + 1 < n0 ? x(rng) : 1;
    row[j] = &data[static_cast<std::size_t>(j) * n0];
  }
  std::vector<int> winners(rows);
  for (auto _ : state) {
    netpass::ScoreRows(plan, row.data(), rows, winners.data(), nullptr);
    benchmark::DoNotOptimize(winners.data());
  }
  // One item is one test vector, so the reported rate is vectors per second.
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetLabel(speechkit::KernelName(plan.kernel));
  NNFree(&net);
}
BENCHMARK(BM_ScoreRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
