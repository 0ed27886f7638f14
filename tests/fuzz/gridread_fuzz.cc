// Grid reader over arbitrary bytes: it must not crash, leak, hang or allocate far beyond its
// input, and any grid it returns must be written and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grid.h"
#include "multidim.h"

namespace {

bool read_from_memory(const void* data, std::size_t size, void*** grid, HeaderEntry** header) {
  if (size == 0) return false;  // fmemopen refuses an empty buffer
  FILE* f = fmemopen(const_cast<void*>(data), size, "r");
  if (f == nullptr) return false;
  const int result = fGridRead(f, grid, header);
  std::fclose(f);
  if (result != 1 && (*grid != nullptr || *header != nullptr)) std::abort();
  return result == 1;
}

std::size_t element_size(const HeaderEntry* header) {
  const char* type = FindHeaderVal(header, "Type");
  return std::strcmp(type, "short") == 0 ? 2 : 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void** grid = nullptr;
  HeaderEntry* header = nullptr;
  if (!read_from_memory(data, size, &grid, &header)) return 0;

  char* written = nullptr;
  std::size_t written_size = 0;
  FILE* out = open_memstream(&written, &written_size);
  if (out == nullptr) std::abort();
  if (fGridWrite(out, grid, header) != 1) std::abort();
  std::fclose(out);

  void** again = nullptr;
  HeaderEntry* again_header = nullptr;
  if (!read_from_memory(written, written_size, &again, &again_header)) std::abort();
  // A grid that reads has Rows and Columns of at least 1, read as atoi reads them.
  const std::size_t bytes = static_cast<std::size_t>(std::atoi(FindHeaderVal(header, "Rows"))) *
                            static_cast<std::size_t>(std::atoi(FindHeaderVal(header, "Columns"))) *
                            element_size(header);
  if (std::memcmp(grid[0], again[0], bytes) != 0) std::abort();
  std::free(written);
  Free2d(again);
  FreeHeader(again_header);
  Free2d(grid);
  FreeHeader(header);
  return 0;
}
