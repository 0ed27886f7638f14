// SPHERE header reader with field parsing on, over arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "headscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  int header_size = -1;
  const char* message = nullptr;
  const int status = spx_read_header(f, &header_size, 1, &message);
  if (status == 0) {
    if (header_size < 16 || std::ftell(f) != header_size) __builtin_trap();
  } else if (message == nullptr || header_size != -1) {
    __builtin_trap();
  }
  // Every record is the caller's, whether the parse succeeded or not.
  for (int i = 0; i < farray_fields; ++i) {
    const spx_field* field = farray[i];
    if (field->value_len < 1 || field->value[field->value_len] != '\0' || field->kind < 0 ||
        field->kind > 2)
      __builtin_trap();
    spx_deallocate_field(farray[i]);
  }
  farray_fields = 0;
  std::fclose(f);
  return 0;
}
