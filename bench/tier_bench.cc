// Reading vavo files: the time to read a file of sorted segments against `wc -l` on the same
// file (the floor: one pass over the bytes), at several sizes to show that the read is linear.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "errorstr.h"
#include "headtext.h"
#include "tier.h"

namespace {

// Largest size timed, shared by the wc benchmark and the closing summary so that both sides of the
// ratio read the same file.
constexpr int kSegments = 1000000;
// Segment i covers frames 7i to 7i + 6, so the last of a million ends at 6999999, well within int.
constexpr int kFrames = 7;  // frames per segment

// sorted_file picks labels with i % 8, so that divisor has to change with the length of this list.
const char* const kLabels[] = {"sil", "a", "t", "sch", "ei", "n", "@", "r"};

// The first call creates the directory, and later calls return the same path. mkdtemp fills in the
// X's in place, which is why name is a writable array.
std::string& folder() {
  static std::string path = [] {
    char name[] = "/tmp/tier_bench.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return path;
}

// A vavo file of n segments in order, made once per size.
const std::string& sorted_file(int n) {
  // Inserting into a std::map leaves its other elements where they are, so a returned path stays
  // valid while files of other sizes are added.
  static std::map<int, std::string> files;
  auto found = files.find(n);
  if (found != files.end()) return found->second;
  const std::string path = folder() + "/sorted" + std::to_string(n) + ".vavo";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fputs("MillisecondsPerFrame: 10.000000\nspeaker: bench\nEND OF HEADER\n", f);
  for (int i = 0; i < n; ++i) {
    // End frames are inclusive: i = 1 gives "7 13 a", and the next segment starts at 14.
    std::fprintf(f, "%d %d %s\n", i * kFrames, i * kFrames + kFrames - 1, kLabels[i % 8]);
  }
  // Buffered output may fail only at this flush, so the path is remembered only after it succeeds.
  if (std::fclose(f) != 0) std::abort();
  return files.emplace(n, path).first->second;
}

void read_once(const std::string& path) {
  Segment* tier = nullptr;
  HeaderEntry* header = nullptr;
  if (ReadTierAndHeader(path.c_str(), &tier, &header) != 1) {
    std::fprintf(stderr, "ReadTierAndHeader: %s\n", ErrorString);
    std::abort();
  }
  // Keeps the compiler from treating the result as unused. Freeing the tier and header counts
  // towards the measured time.
  benchmark::DoNotOptimize(tier);
  FreeTier(tier);
  FreeHeader(header);
}

void wc_once(const std::string& path) {
  // The measured time includes starting a shell and wc as well as the pass over the bytes.
  const std::string command = "wc -l < " + path + " > /dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_ReadSortedVavo(benchmark::State& state) {
  // Fetched before the loop, so writing the file is not timed.
  const std::string& path = sorted_file(static_cast<int>(state.range(0)));
  for (auto _ : state) read_once(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadSortedVavo)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(kSegments)
    ->Unit(benchmark::kMillisecond);

void BM_WcLines(benchmark::State& state) {
  const std::string& path = sorted_file(static_cast<int>(state.range(0)));
  for (auto _ : state) wc_once(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WcLines)->Arg(kSegments)->Unit(benchmark::kMillisecond);

template <typename Run>
double best_ms(Run run, int times) {
  // Larger than any real timing, so the first run replaces it. Taking the minimum discards runs
  // slowed by other load.
  double best = 1e300;
  for (int i = 0; i < times; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Reuses the file if a benchmark made it; when a filter skipped those, it is written here,
  // before timing starts.
  const std::string& path = sorted_file(kSegments);
  const double read = best_ms([&] { read_once(path); }, 5);
  const double wc = best_ms([&] { wc_once(path); }, 5);
  std::printf(
      "workload: ReadTierAndHeader of %d sorted segments (%ju bytes)\n"
      "  ReadTierAndHeader: %.1f ms   wc -l: %.1f ms   ratio: %.1f x the floor\n",
      kSegments, static_cast<uintmax_t>(std::filesystem::file_size(path)), read, wc, read / wc);
  // Comes last because the runs and file_size above need the file; an abort earlier leaves the
  // directory behind.
  std::filesystem::remove_all(folder());
  return 0;
}
