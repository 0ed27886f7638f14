// Speech file loader: peeks at the first bytes to choose the reader, then lets it read the file
// from its start.
#include "waveload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errorstr.h"
#include "plumbing.hh"
#include "speechread.h"

namespace {

constexpr std::size_t kLabelBytes = 7;
constexpr char kSphereLabel[] = "NIST_1A";
constexpr int kDefaultRawRate = 16000;  // AdcRead's rate for headerless samples

}  // namespace

int WaveLoad(const char* name, short** samples, float* rate) {
  return WaveLoadWithRate(name, samples, rate, kDefaultRawRate, nullptr);
}

int WaveLoadWithRate(const char* name, short** samples, float* rate, int raw_rate,
                     int* headerless) {
  if (headerless != nullptr) *headerless = 0;
  const bool from_stdin = std::strcmp(name, "-") == 0;
  // Standard input is only borrowed: it stays open whatever happens here.
  speechkit::FileGuard file;
  FILE* fp = stdin;
  if (!from_stdin) {
    errno = 0;
    file.reset(std::fopen(name, "r"));
    if (!file) return speechkit::fail_with(-1, "fopen failed");
    fp = file.get();
  }
  unsigned char label[kLabelBytes];
  errno = 0;
  if (std::fread(label, 1, kLabelBytes, fp) != kLabelBytes) {
    return speechkit::fail_with(-1, "fread failed");
  }
  if (from_stdin) {
    // Last byte first, so that the next read starts again at the first one. The stdin stream
    // takes them all back here: they are the bytes it has just handed out.
    for (std::size_t i = kLabelBytes; i-- > 0;) {
      if (std::ungetc(label[i], fp) == EOF) {
        ErrorString = "ungetc failed";
        return -1;
      }
    }
  } else {
    file.reset();
  }
  int int_rate = 0;
  int result;
  if (std::memcmp(label, kSphereLabel, kLabelBytes) == 0) {
    result = WavRead(name, samples, &int_rate);
    if (result < 0) return result;
  } else {
    result = AdcReadWithRate(name, samples, &int_rate, raw_rate, headerless);
    if (result < 0) return -1;
  }
  *rate = static_cast<float>(int_rate);
  return result;
}
