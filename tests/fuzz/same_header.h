// Whether two keyword headers hold the same keywords with the same values, in the same order;
// shared by the fuzz targets that write a header back and read it again.
#ifndef TESTS_FUZZ_SAME_HEADER_H_
#define TESTS_FUZZ_SAME_HEADER_H_

#include <cstring>

#include "headtext.h"

inline bool same_header(const HeaderEntry* a, const HeaderEntry* b) {
  for (;; ++a, ++b) {
    if (a->keyword == nullptr || b->keyword == nullptr) return a->keyword == b->keyword;
    if (std::strcmp(a->keyword, b->keyword) != 0) return false;
    if ((a->values == nullptr) != (b->values == nullptr)) return false;
    if (a->values == nullptr) continue;
    if (a->count != b->count) return false;
    for (int i = 0; i < a->count; ++i) {
      if (std::strcmp(a->values[i], b->values[i]) != 0) return false;
    }
  }
}

#endif  // TESTS_FUZZ_SAME_HEADER_H_
