// Runs a fuzz target over its seed corpus and the inputs that once made it fail (each folder
// read one level deep), so that both are checked in the ordinary builds too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // An empty vector has no data(); hand the target a valid pointer all the same.
  static const uint8_t kNothing = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
  return 0;
}

// Replays every regular file of folder in name order. Returns how many there were, or -1 after
// a message when the folder cannot be listed.
int replay_folder(const std::filesystem::path& folder, int* failures) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (ec) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", folder.c_str(), ec.message().c_str());
    return -1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) *failures += replay_file(f);
  return static_cast<int>(files.size());
}

}  // namespace

// replay SEEDS [CRASHERS]: SEEDS must be a folder holding at least one input, so that a moved
// or misspelt corpus fails the test instead of replaying nothing. CRASHERS, the target's folder
// of inputs that once failed, may be absent (no input of this target ever failed), but the
// folder above it must exist.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER [CRASHER_FOLDER]\n", argv[0]);
    return 2;
  }
  int failures = 0;
  const std::filesystem::path seeds(argv[1]);
  std::error_code ec;
  if (!std::filesystem::is_directory(seeds, ec)) {
    std::fprintf(stderr, "replay: no seed corpus at %s\n", seeds.c_str());
    return 1;
  }
  const int seed_count = replay_folder(seeds, &failures);
  if (seed_count < 0) return 1;
  if (seed_count == 0) {
    std::fprintf(stderr, "replay: the seed corpus %s holds no inputs\n", seeds.c_str());
    return 1;
  }
  int crasher_count = 0;
  if (argc == 3) {
    const std::filesystem::path crashers(argv[2]);
    if (std::filesystem::is_directory(crashers, ec)) {
      crasher_count = replay_folder(crashers, &failures);
      if (crasher_count < 0) return 1;
    } else if (std::filesystem::exists(crashers, ec) ||
               !std::filesystem::is_directory(crashers.parent_path(), ec)) {
      std::fprintf(stderr, "replay: no crasher folder at %s\n", crashers.c_str());
      return 1;
    }
  }
  // The empty input is always worth one call.
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(""), 0);
  std::printf("replayed %d seeds, %d crashers and the empty input\n", seed_count, crasher_count);
  return failures == 0 ? 0 : 1;
}
