// Speed of BandCepstrum on ten minutes of 16 kHz speech, in seconds of audio per CPU second.
// The speech is the file named by BANDCEP_SPEECH (bench/melcep.sh sets it, so that its peers
// see the same samples), else the shipped fixture repeated to ten minutes under a faint dither.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bandcep.h"
#include "multidim.h"
#include "waveload.h"
#include "windows.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 600;

const std::vector<short>& speech() {
  static const std::vector<short> samples = [] {
    const char* named = std::getenv("BANDCEP_SPEECH");
    const std::string path =
        named != nullptr ? named
                         : std::string(TOOLKIT_SOURCE_DIR) + "/tests/data/frontend/speech.wav";
    short* loaded = nullptr;
    float rate = 0;
    const int n = WaveLoad(path.c_str(), &loaded, &rate);
    if (n <= 0) {
      std::fprintf(stderr, "bandcep_bench: cannot load %s\n", path.c_str());
      std::exit(1);
    }
    std::vector<short> out;
    if (named != nullptr) {
      out.assign(loaded, loaded + n);
    } else {
      out.resize(std::size_t{kRate} * kSeconds);
      unsigned state = 1;
      for (std::size_t i = 0; i < out.size(); ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = static_cast<short>(loaded[i % n] + static_cast<int>((state >> 16) % 5) - 2);
      }
    }
    std::free(loaded);
    return out;
  }();
  return samples;
}

void BM_BandCepstrum(benchmark::State& state) {
  const std::vector<short>& x = speech();
  int frames = 0;
  for (auto _ : state) {
    float** cepstra = nullptr;
    frames = BandCepstrum(x.data(), static_cast<int>(x.size()), 25, 10, kRate, 24, &cepstra, 13);
    benchmark::DoNotOptimize(cepstra);
    Free2d(reinterpret_cast<void**>(cepstra));
  }
  if (frames < 0) state.SkipWithError("BandCepstrum failed");
  state.counters["frames"] = frames;
  state.counters["audio_s_per_s"] = benchmark::Counter(
      static_cast<double>(x.size()) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BandCepstrum)->Unit(benchmark::kMillisecond);

// The cached window: framing at a fixed length costs one multiplication per sample.
void BM_HammingWindow400(benchmark::State& state) {
  std::vector<float> frame(400, 1.0f);
  for (auto _ : state) {
    HammingWindow(frame.data(), 400);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_HammingWindow400);

}  // namespace

BENCHMARK_MAIN();
