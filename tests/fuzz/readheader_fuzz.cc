// Keyword header reader over arbitrary bytes: it must not crash, leak or hang, and any header it
// returns must be written and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "headtext.h"
#include "same_header.h"

namespace {

std::string write_to_memory(const HeaderEntry* header) {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (f == nullptr) std::abort();
  if (WriteHeader(f, header) != 1) std::abort();
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

HeaderEntry* read_from_memory(const void* data, std::size_t size) {
  if (size == 0) return nullptr;  // fmemopen refuses an empty buffer
  FILE* f = fmemopen(const_cast<void*>(data), size, "r");
  if (f == nullptr) return nullptr;
  HeaderEntry* h = ReadHeader(f);
  std::fclose(f);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderEntry* first = read_from_memory(data, size);
  if (first == nullptr) return 0;
  int count = 0;
  GetValueArray(first, first[0].keyword != nullptr ? first[0].keyword : "", &count);
  FindHeaderVal(first, "MillisecondsPerFrame");
  const std::string once = write_to_memory(first);
  HeaderEntry* second = read_from_memory(once.data(), once.size());
  if (second == nullptr || !same_header(first, second) || write_to_memory(second) != once)
    std::abort();
  FreeHeader(second);
  FreeHeader(first);
  return 0;
}
