// Shortpack stream to memory: the first two bytes give the number of samples wanted (up to
// 65535), the rest is the compressed stream.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sampzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int wanted = data[0] | (data[1] << 8);
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 2), size - 2, "rb");
  if (f == nullptr) return 0;
  // A guard sample past the wanted count must never be touched.
  std::vector<short> samples(static_cast<size_t>(wanted) + 1, 0x5a5a);
  const int got = ReadShortpackedData(samples.data(), wanted, f);
  if (got != -1 && got != wanted) __builtin_trap();
  if (samples[wanted] != 0x5a5a) __builtin_trap();
  std::fclose(f);
  return 0;
}
