// Fuzz target: context and file-ID records of arbitrary bytes read in either byte order, a
// file-ID lookup and a chain update, all over memory streams.
// Seeds: the files of a two-utterance database built with tests/data/labdb/labdbtools.py in
// both byte orders.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "phonebase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  copy.push_back(0);  // fmemopen wants a buffer of at least one byte
  for (const char order : {0, 1}) {
    machineorder = order;
    FILE* f = fmemopen(copy.data(), size == 0 ? 1 : size, "r+b");
    if (f == nullptr) return 0;
    ContextRecord r;
    for (int n = -1; n <= static_cast<int>(size / 52) + 1; ++n) Read_Context_Record(f, &r, n);
    FileIDRecord id;
    std::memset(&id, 0, sizeof id);
    for (int n = -1; n <= static_cast<int>(size / 412) + 1; ++n) Read_FileID_Record(f, &id, n);
    FileIDRecord key;
    std::memset(&key, 0, sizeof key);
    std::memcpy(key.filename, data, size < 199 ? size : 199);
    Return_FileID(f, key);
    if (size >= 104) {
      Update_Context_Record(f, 0, 1);
      Update_Context_Record(f, 1, -1);
    }
    std::fclose(f);
  }
  return 0;
}
