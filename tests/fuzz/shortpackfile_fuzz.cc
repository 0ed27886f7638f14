// Shortpack stream to stream: the input is decompressed as a compressed stream, and also
// compressed as raw samples and decompressed again, which must give the samples back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sampzip.h"

namespace {

struct Memory {
  char* data = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&data, &size);
  ~Memory() {
    if (fp != nullptr) std::fclose(fp);
    std::free(data);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int order = data[0] & 1;
  {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    Memory out;
    if (in == nullptr || out.fp == nullptr) return 0;
    const int status = ReadShortpackWritingToFile(in, out.fp, order);
    if (status != 1 && status != -1) __builtin_trap();
    std::fclose(in);
  }
  FILE* raw = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  Memory packed;
  if (raw == nullptr || packed.fp == nullptr) return 0;
  if (WriteShortpackReadingFromFile(raw, packed.fp, order) != 1) __builtin_trap();
  std::fclose(raw);
  std::fflush(packed.fp);
  Memory back;
  if (packed.size > 0) {
    FILE* in = fmemopen(packed.data, packed.size, "rb");
    if (ReadShortpackWritingToFile(in, back.fp, order) != 1) __builtin_trap();
    std::fclose(in);
  }
  std::fflush(back.fp);
  if (back.size != size / 2 * 2) __builtin_trap();
  if (back.size > 0 && std::memcmp(back.data, data, back.size) != 0) __builtin_trap();
  return 0;
}
