// Speech file loader over arbitrary file contents: SPHERE files of every coding, sound files
// libsndfile reads, and headerless samples.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "waveload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("waveload_fuzz", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  short* samples = nullptr;
  float rate = 0;
  const int count = WaveLoad(name, &samples, &rate);
  if (count >= 0) {
    if (samples == nullptr || !(rate > 0)) __builtin_trap();
    volatile short sink = 0;
    for (int i = 0; i < count; ++i) sink = static_cast<short>(sink ^ samples[i]);
    std::free(samples);
  } else if (samples != nullptr) {
    __builtin_trap();
  }
  close(fd);
  return 0;
}
