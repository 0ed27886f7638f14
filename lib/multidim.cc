// Contiguous two- and three-dimensional arrays: one data block, one row vector, one plane vector.
#include "multidim.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "errorstr.h"
#include "plumbing.hh"

namespace {

using speechkit::CHeap;

constexpr const char* kCallocFailed = "calloc failed";

// Sizes that no caller can mean (below 1) or whose block could not be addressed fail here,
// with errno cleared so that the fixed text is reported.
bool sizes_fit(long long rows, long long columns, long long element_size) {
  if (rows < 1 || columns < 1 || element_size < 1) return false;
  long long elements = 0;
  long long bytes = 0;
  if (__builtin_mul_overflow(rows, columns, &elements) || elements > INT_MAX) return false;
  return !__builtin_mul_overflow(elements, element_size, &bytes) &&
         static_cast<unsigned long long>(bytes) <= PTRDIFF_MAX;
}

void** fail() { return speechkit::fail_with<void**>(nullptr, kCallocFailed); }

}  // namespace

void** Alloc2d(int rows, int columns, int element_size) {
  if (!sizes_fit(rows, columns, element_size)) {
    errno = 0;
    return fail();
  }
  errno = 0;
  CHeap<char> block(static_cast<char*>(
      std::calloc(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns),
                  static_cast<std::size_t>(element_size))));
  if (!block) return fail();
  errno = 0;
  CHeap<void*> row(static_cast<void**>(std::calloc(static_cast<std::size_t>(rows), sizeof(void*))));
  if (!row) return fail();  // the block is freed by its guard
  const std::size_t row_bytes = static_cast<std::size_t>(columns) * element_size;
  for (int i = 0; i < rows; ++i)
    row.get()[i] = block.get() + static_cast<std::size_t>(i) * row_bytes;
  static_cast<void>(block.release());  // reachable through row 0 from now on
  return row.release();
}

int Free2d(void** array) {
  if (array == nullptr) return 0;
  std::free(array[0]);
  std::free(array);
  return 0;
}

void*** Alloc3d(int planes, int rows, int columns, int element_size) {
  long long all_rows = static_cast<long long>(planes) * rows;
  if (planes < 1 || rows < 1 || all_rows > INT_MAX) {
    errno = 0;
    SetErrorString(kCallocFailed);
    return nullptr;
  }
  void** flat = Alloc2d(static_cast<int>(all_rows), columns, element_size);
  if (flat == nullptr) {
    SetErrorString(kCallocFailed);
    return nullptr;
  }
  errno = 0;
  void*** plane =
      static_cast<void***>(std::calloc(static_cast<std::size_t>(planes), sizeof(void**)));
  if (plane == nullptr) {
    SetErrorString(kCallocFailed);
    Free2d(flat);
    return nullptr;
  }
  for (int p = 0; p < planes; ++p) plane[p] = flat + static_cast<std::size_t>(p) * rows;
  return plane;
}

int Free3d(void*** array) {
  if (array == nullptr) return 0;
  Free2d(array[0]);
  std::free(array);
  return 0;
}
