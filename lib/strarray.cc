// String arrays and their conversions to and from numeric arrays.
#include "strarray.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errorstr.h"
#include "plumbing.hh"

namespace {

constexpr const char* kMallocFailed = "malloc failed";
// Ample for both formats used here: the longest "%f" text of a finite float is that of -FLT_MAX, a
// sign, 39 digits, a point and 6 decimals, 47 characters before the NUL.
constexpr std::size_t kScratchBytes = 256;

// Room for count elements, never a zero-byte request: an empty array is still a valid,
// freeable pointer.
void* allocate_elements(int count, std::size_t element_size) {
  // A count of zero or below asks for one element; the callers' loops then run no times and leave
  // that element unset.
  std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
  errno = 0;
  void* p = std::malloc(n * element_size);
  if (p == nullptr) SetErrorString(kMallocFailed);
  return p;
}

char* copy_text(const char* text, std::size_t length) {
  return speechkit::CopyWithNul(text, length);
}

// Builds a string array of count strings, string i made by format(i, scratch); frees every
// string already made when an allocation fails.
template <typename Format>
char** build_array(int count, Format format) {
  char** strings = static_cast<char**>(allocate_elements(count, sizeof(char*)));
  if (strings == nullptr) return nullptr;
  char scratch[kScratchBytes];
  for (int i = 0; i < count; ++i) {
    int length = format(i, scratch);
    // snprintf returns a negative value on failure, and the element then becomes an empty string.
    if (length < 0) length = 0;
    // snprintf returns the length the whole text needs, not what it stored. A return of 300 is cut
    // to 255, the characters actually in scratch, so the copy never reads past the buffer.
    if (static_cast<std::size_t>(length) >= kScratchBytes) length = kScratchBytes - 1;
    strings[i] = copy_text(scratch, static_cast<std::size_t>(length));
    if (strings[i] == nullptr) {
      // Passing i rather than count frees only the finished strings: a failure at i = 2 frees
      // elements 0 and 1. The slots after i still hold indeterminate pointers from malloc.
      FreeStrArray(strings, i);
      return nullptr;
    }
  }
  return strings;
}

}  // namespace

int* StrArray2IntArray(char* const* strings, int count) {
  int* values = static_cast<int*>(allocate_elements(count, sizeof(int)));
  if (values == nullptr) return nullptr;
  // Text that does not begin with a number gives 0 without an error, and "12ab" gives 12.
  for (int i = 0; i < count; ++i) values[i] = std::atoi(strings[i]);
  return values;
}

float* StrArray2FloatArray(char* const* strings, int count) {
  float* values = static_cast<float*>(allocate_elements(count, sizeof(float)));
  if (values == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) values[i] = static_cast<float>(std::atof(strings[i]));
  return values;
}

char** IntArray2StrArray(const int* values, int count) {
  return build_array(count, [values](int i, char* scratch) {
    return std::snprintf(scratch, kScratchBytes, "%d", values[i]);
  });
}

char** FloatArray2StrArray(const float* values, int count) {
  return build_array(count, [values](int i, char* scratch) {
    return std::snprintf(scratch, kScratchBytes, "%f", static_cast<double>(values[i]));
  });
}

char** Str2StrArray(const char* text) {
  char** strings = static_cast<char**>(allocate_elements(1, sizeof(char*)));
  if (strings == nullptr) return nullptr;
  strings[0] = copy_text(text, std::strlen(text));
  if (strings[0] == nullptr) {
    std::free(strings);
    return nullptr;
  }
  return strings;
}

void FreeStrArray(char** strings, int count) {
  if (strings == nullptr) return;
  // An element may be null, since free ignores it, but the first count slots must all have been
  // set.
  for (int i = 0; i < count; ++i) std::free(strings[i]);
  std::free(strings);
}
